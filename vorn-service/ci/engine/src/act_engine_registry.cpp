/*
 * Carries out ledger commands against the registry and keeps track of whether the startup window
 * is still open. act_registry hands a command to the registry actor together with the current
 * window flag; apply picks the matching registry call and may close the window, and the flag
 * travels back beside the reply. Commands that change or verify a record each run in an immediate
 * transaction of their own, while the two plain reads go to the registry directly. Startup
 * clean-up is refused once the window is closed, so it has to come before the first engine is
 * begun or claimed.
 */
#include "vorn_service/ci/act_engine_registry.hpp"

#include <cmath>
#include <limits>

#include "vorn_base/overloaded.hpp"
#include "vorn_registry/immediate.hpp"

namespace vorn_service::ci::act_registry {

namespace {

using vorn_base::Overloaded;

RecordBox box(vr::ActEngineRecord r) { return std::make_unique<vr::ActEngineRecord>(std::move(r)); }

// One ledger operation inside one immediate transaction; the reply is
// handed back only once the commit succeeded.
template <class Op>
vr::Result<ActRegistryReply> in_transaction(vr::Registry& registry, Op op) {
  auto tx = registry.begin_immediate();
  if (!tx) return std::unexpected(tx.error());
  // A failed operation returns before the commit, and the transaction goes out of scope
  // uncommitted. An operation can therefore refuse its own result by returning an error, as the
  // VerifyEngine case does.
  vr::Result<ActRegistryReply> reply = op(*tx);
  if (!reply) return reply;
  if (auto done = std::move(*tx).commit(); !done) return std::unexpected(done.error());
  return reply;
}

// Drops the value of a registry call whose caller needs to know just that it succeeded, and passes
// an error on unchanged.
template <class R>
vr::Result<ActRegistryReply> done_of(vr::Result<R> r) {
  if (!r) return std::unexpected(r.error());
  return ActRegistryReply{Done{}};
}

// Marks an engine left from before the start as needing clean-up. The window is tested before the
// registry is read, so a late command fails in the same way whether or not the record exists.
vr::Result<ActRegistryReply> startup_cleanup(vr::Registry& registry, const StartupCleanup& c, bool window) {
  if (!window) return std::unexpected(vr::Error::bad_row(kWindowSealed));
  auto record = registry.act_engine(c.run_id);
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::unexpected(vr::Error::bad_row(kIntentMissing));
  const vr::ActEngineRecord& r = **record;
  // The time may equal the record's last update but not precede it: with updated_at 100.0, 99.9 is
  // refused and 100.0 accepted. NaN and infinity are refused first, since a comparison with NaN
  // would let it through.
  if (!std::isfinite(c.at) || c.at < r.updated_at) return std::unexpected(vr::Error::bad_row(kStartupTime));
  // A repeated request succeeds without writing anything, so a recovery that was cut short can be
  // run again over the same records.
  if (r.state == vr::ActEngineState::CleanupRequired) return ActRegistryReply{Done{}};
  if (r.state == vr::ActEngineState::Terminal) return std::unexpected(vr::Error::bad_row(kTerminalIntent));
  return in_transaction(registry, [&](vr::Immediate& tx) {
    // A claimed engine has to be given up through its claim, an unclaimed one by run id alone.
    // Both paths record the run as interrupted.
    if (r.execution_claim)
      return done_of(tx.request_act_execution_cleanup(c.run_id, *r.execution_claim, c.at, vr::ActRunOutcome::Interrupted));
    return done_of(tx.request_act_cleanup(c.run_id, vr::ActRunOutcome::Interrupted, c.at));
  });
}

// Clamps instead of wrapping: a plain cast would turn 4294967296 into 0, whereas this gives
// 4294967295.
std::uint32_t page_limit(std::uint64_t limit) {
  return limit > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(limit);
}

}  // namespace

// `window` is both input and output. StartupCleanup reads it, and the commands tested below set it
// to false; nothing here opens it again.
vr::Result<ActRegistryReply> apply(vr::Registry& registry, ActRegistryCommand command, bool& window) {
  // Beginning or claiming an engine closes the window before anything else,
  // and it stays closed when the command then fails.
  if (std::holds_alternative<SealStartup>(command) || std::holds_alternative<BeginEngine>(command) ||
      std::holds_alternative<ClaimExecution>(command) || std::holds_alternative<ClaimSpare>(command))
    window = false;
  auto write = [&registry](auto op) { return in_transaction(registry, std::move(op)); };
  // The handlers take the alternatives by reference and may use their fields freely, because
  // `command` belongs to this call and outlives the visit.
  return std::visit(
      Overloaded{
          [&](StartupCleanup& c) { return startup_cleanup(registry, c, window); },
          [](SealStartup&) -> vr::Result<ActRegistryReply> { return ActRegistryReply{Done{}}; },
          [&](BeginEngine& c) { return write([&](vr::Immediate& tx) { return done_of(tx.begin_act_engine(c.intent)); }); },
          [&](RegisterEngine& c) {
            return write(
                [&](vr::Immediate& tx) { return done_of(tx.register_act_engine(c.run_id, c.observation, c.at)); });
          },
          [&](VerifyEngine& c) {
            return write([&](vr::Immediate& tx) -> vr::Result<ActRegistryReply> {
              auto r = tx.verify_act_engine(c.run_id, c.observation);
              if (!r) return std::unexpected(r.error());
              // The registry accepting the observation is not enough: the engine must also be
              // registered and not yet claimed by an execution. Otherwise the error returned here
              // keeps the transaction from being committed.
              if (r->state != vr::ActEngineState::Registered || r->execution_claim)
                return std::unexpected(vr::Error::bad_row(kNotOwned));
              return ActRegistryReply{Verified{box(std::move(*r))}};
            });
          },
          [&](ClaimExecution& c) {
            return write([&](vr::Immediate& tx) -> vr::Result<ActRegistryReply> {
              auto r = tx.claim_act_execution(c.intent, c.observation, c.claim, c.at);
              if (!r) return std::unexpected(r.error());
              // The record comes from the claim itself, so the caller sees the claimed state
              // without a second read.
              return ActRegistryReply{Claimed{box(std::move(*r))}};
            });
          },
          [&](ClaimSpare& c) {
            return write([&](vr::Immediate& tx) -> vr::Result<ActRegistryReply> {
              auto r = tx.claim_act_spare(c.spare_run_id, c.observation, c.current_claim, c.new_claim, c.binding, c.at);
              if (!r) return std::unexpected(r.error());
              return ActRegistryReply{Claimed{box(std::move(*r))}};
            });
          },
          [&](VerifyExecutionOwner& c) {
            return write([&](vr::Immediate& tx) -> vr::Result<ActRegistryReply> {
              // Checks against the claim given by the caller, where VerifyEngine demands that
              // there be no claim.
              auto r = tx.verify_act_execution_owner(c.run_id, c.observation, c.claim);
              if (!r) return std::unexpected(r.error());
              return ActRegistryReply{Verified{box(std::move(*r))}};
            });
          },
          [&](RequestExecutionCleanup& c) {
            return write([&](vr::Immediate& tx) {
              return done_of(tx.request_act_execution_cleanup(c.run_id, c.claim, c.at, c.outcome));
            });
          },
          [&](RecoverEngine& c) {
            return write(
                [&](vr::Immediate& tx) { return done_of(tx.recover_act_engine(c.run_id, c.observation, c.at)); });
          },
          [&](RecordExecution& c) {
            return write(
                [&](vr::Immediate& tx) { return done_of(tx.record_act_execution(c.run_id, c.claim, c.at, c.outcome)); });
          },
          [&](RequestCleanup& c) {
            return write([&](vr::Immediate& tx) { return done_of(tx.request_act_cleanup(c.run_id, c.outcome, c.at)); });
          },
          [&](AuthorizeCleanup& c) {
            return write([&](vr::Immediate& tx) -> vr::Result<ActRegistryReply> {
              auto r = tx.authorize_act_cleanup(c.run_id, c.observation);
              if (!r) return std::unexpected(r.error());
              // The record goes back with the grant so that the caller can compare its engine id
              // and name with the container it is about to remove.
              return ActRegistryReply{CleanupAuthorized{box(std::move(*r))}};
            });
          },
          [&](FinalizeCleanup& c) {
            return write(
                [&](vr::Immediate& tx) { return done_of(tx.finalize_act_cleanup(c.run_id, c.proof, c.at)); });
          },
          [&](RecoveryPage& c) -> vr::Result<ActRegistryReply> {
            auto page = registry.pending_act_engines(c.cursor, page_limit(c.limit));
            if (!page) return std::unexpected(page.error());
            return ActRegistryReply{Page{std::make_unique<vr::ActEngineRecoveryPage>(std::move(*page))}};
          },
          [&](ReadEngine& c) -> vr::Result<ActRegistryReply> {
            auto r = registry.act_engine(c.run_id);
            if (!r) return std::unexpected(r.error());
            // A run without a record is not an error. It is answered with a null record, which the
            // search for leaked containers relies on to tell a missing record from a failed read.
            return ActRegistryReply{Engine{*r ? box(std::move(**r)) : nullptr}};
          },
      },
      command);
}

registry_api::Async<registry_api::Reply<ActRegistryReply>> act_registry(const registry_api::RegistryActor& actor,
                                                                        ActRegistryCommand command) {
  auto boxed = std::make_unique<ActRegistryCommand>(std::move(command));
  return actor.act_registry<ActRegistryReply>(
      [boxed = std::move(boxed)](vr::Registry& registry, bool window) mutable
      -> registry_api::ActRegistryOutcome<ActRegistryReply> {
        // The command is moved out of its box, so this callback can do its work once. apply
        // changes the callback's own copy of the flag, which is returned even when the reply is an
        // error; otherwise a failed begin or claim would leave the window open.
        auto reply = apply(registry, std::move(*boxed), window);
        return {std::move(reply), window};
      });
}

}  // namespace vorn_service::ci::act_registry
