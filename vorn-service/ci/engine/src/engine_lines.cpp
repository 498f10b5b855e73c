#include "vorn_service/ci/engine_lines.hpp"

#include "vorn_base/utf8.hpp"

namespace vorn_service::ci::engine {

namespace ae = hosket_api::async_engine;
using vorn_engine::OutputStream;

std::vector<std::string> LineBuffer::drain_lines() {
  std::vector<std::string> out;
  drain_into(out);
  return out;
}

void LineBuffer::drain_into(std::vector<std::string>& out) {
  std::string_view rest(buf_);
  rest.remove_prefix(start_);
  for (;;) {
    auto nl = rest.find('\n');
    if (nl != std::string_view::npos) {
      out.push_back(vorn_base::lossy_utf8(rest.substr(0, nl)));
      rest.remove_prefix(nl + 1);
      start_ += nl + 1;
      continue;
    }
    if (rest.size() > kLineLimit) {
      out.push_back(vorn_base::lossy_utf8(rest.substr(0, kLineLimit)));
      start_ += kLineLimit;
    }
    break;
  }
  // Returned bytes are dropped once they outweigh what is kept, so the
  // buffer stays bounded without moving the rest on every line.
  if (start_ > 0 && start_ >= buf_.size() - start_) {
    buf_.erase(0, start_);
    start_ = 0;
  }
}

std::vector<std::string> LineBuffer::finish() {
  auto out = drain_lines();
  if (buffered() > 0) out.push_back(vorn_base::lossy_utf8(std::string_view(buf_).substr(start_)));
  buf_.clear();
  start_ = 0;
  return out;
}

namespace {

// Sends each line; false once the reader is gone (the rest is dropped).
ae::Async<bool> send_all(const ae::Sender<EngineLine>& lines, OutputStream stream, std::vector<std::string>& texts,
                         bool open) {
  for (auto& t : texts) {
    if (!open) break;
    // A line that finds room is queued without a suspension; only a full
    // channel makes the pump wait.
    auto queued = lines.try_send(EngineLine{stream, std::move(t)});
    if (queued) continue;
    if (queued.error().kind == ae::TrySendError<EngineLine>::Kind::Closed) {
      open = false;
      break;
    }
    // The pending send is named: GCC 12 mishandles temporaries that live
    // across a suspension.
    auto sending = lines.send(std::move(queued.error().value));
    auto sent = co_await std::move(sending);
    if (!sent) open = false;
  }
  co_return open;
}

}  // namespace

ae::Async<PumpSummary> pump_lines(ae::Receiver<vorn_engine::EngineEvent> chunks, ae::Sender<EngineLine> lines,
                                  secrets::SecretMasker masker) {
  LineBuffer out, err;
  PumpSummary summary;
  bool open = true;
  // The lines of one chunk, in a list that keeps its room from chunk to chunk.
  std::vector<std::string> texts;
  for (;;) {
    auto receiving = chunks.recv();
    auto event = co_await std::move(receiving);
    if (!event) break;
    LineBuffer& buf = event->stream == OutputStream::Stdout ? out : err;
    // With nothing to mask the chunk goes to the line buffer as it came.
    std::string masked;
    if (!masker.empty()) masked = masker.push(event->stream, event->bytes);
    const std::string_view bytes = masker.empty() ? std::string_view(event->bytes) : std::string_view(masked);
    if (event->stream == OutputStream::Stdout) {
      summary.any_stdout = summary.any_stdout || !event->bytes.empty();
    } else if (summary.stderr_head.size() < kStderrHead) {
      summary.stderr_head.append(bytes.substr(0, kStderrHead - summary.stderr_head.size()));
    }
    buf.push(bytes);
    texts.clear();
    buf.drain_into(texts);
    auto sending = send_all(lines, event->stream, texts, open);
    open = co_await std::move(sending);
  }
  out.push(masker.finish(OutputStream::Stdout));
  std::string err_rest = masker.finish(OutputStream::Stderr);
  if (summary.stderr_head.size() < kStderrHead)
    summary.stderr_head.append(err_rest, 0, kStderrHead - summary.stderr_head.size());
  err.push(err_rest);
  texts = out.finish();
  auto rest_out = send_all(lines, OutputStream::Stdout, texts, open);
  open = co_await std::move(rest_out);
  texts = err.finish();
  auto rest_err = send_all(lines, OutputStream::Stderr, texts, open);
  co_await std::move(rest_err);
  co_return summary;
}

}  // namespace vorn_service::ci::engine
