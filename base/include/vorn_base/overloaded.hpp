#pragma once
// One visitor out of several lambdas, for `std::visit` over a variant:
//   std::visit(vorn_base::Overloaded{[](const A&) {...}, [](const B&) {...}}, v);

namespace vorn_base {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace vorn_base
