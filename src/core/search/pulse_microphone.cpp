// The default microphone through PulseAudio (or PipeWire's PulseAudio server).
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>

#include <optional>
#include <string>
#include <vector>

#include "kivo_library_names.h"
#include "platform/os/shared_library.h"
#include "search/audio_source.h"

namespace kivo::search {
namespace {

namespace os = platform::os;

// Used both for the query context and for the recording stream.
constexpr const char* kClientName = "KIVO Video Dizadidoru";

// The sound client's functions, loaded on first use.
struct PulseApi {
  // Filled by bind_pulse: the first fifteen come from the main client library, the last three from
  // its simple interface.
  decltype(&::pa_strerror) pa_strerror;
  decltype(&::pa_mainloop_new) pa_mainloop_new;
  decltype(&::pa_mainloop_get_api) pa_mainloop_get_api;
  decltype(&::pa_mainloop_iterate) pa_mainloop_iterate;
  decltype(&::pa_mainloop_free) pa_mainloop_free;
  decltype(&::pa_context_new) pa_context_new;
  decltype(&::pa_context_set_state_callback) pa_context_set_state_callback;
  decltype(&::pa_context_connect) pa_context_connect;
  decltype(&::pa_context_get_state) pa_context_get_state;
  decltype(&::pa_context_errno) pa_context_errno;
  decltype(&::pa_context_get_server_info) pa_context_get_server_info;
  decltype(&::pa_context_get_source_info_by_name) pa_context_get_source_info_by_name;
  decltype(&::pa_context_disconnect) pa_context_disconnect;
  decltype(&::pa_context_unref) pa_context_unref;
  decltype(&::pa_operation_unref) pa_operation_unref;
  decltype(&::pa_simple_new) pa_simple_new;
  decltype(&::pa_simple_read) pa_simple_read;
  decltype(&::pa_simple_free) pa_simple_free;
};

std::expected<PulseApi, std::string> bind_pulse(const std::vector<os::SharedLibrary>& libraries) {
  // The libraries come in the order given in pulse_api, main library first and simple interface
  // second.
  const auto& pulse = libraries.at(0);
  const auto& simple = libraries.at(1);
  PulseApi api{};
  auto bound = os::all_bound({
      pulse.bind(api.pa_strerror, "pa_strerror"),
      pulse.bind(api.pa_mainloop_new, "pa_mainloop_new"),
      pulse.bind(api.pa_mainloop_get_api, "pa_mainloop_get_api"),
      pulse.bind(api.pa_mainloop_iterate, "pa_mainloop_iterate"),
      pulse.bind(api.pa_mainloop_free, "pa_mainloop_free"),
      pulse.bind(api.pa_context_new, "pa_context_new"),
      pulse.bind(api.pa_context_set_state_callback, "pa_context_set_state_callback"),
      pulse.bind(api.pa_context_connect, "pa_context_connect"),
      pulse.bind(api.pa_context_get_state, "pa_context_get_state"),
      pulse.bind(api.pa_context_errno, "pa_context_errno"),
      pulse.bind(api.pa_context_get_server_info, "pa_context_get_server_info"),
      pulse.bind(api.pa_context_get_source_info_by_name, "pa_context_get_source_info_by_name"),
      pulse.bind(api.pa_context_disconnect, "pa_context_disconnect"),
      pulse.bind(api.pa_context_unref, "pa_context_unref"),
      pulse.bind(api.pa_operation_unref, "pa_operation_unref"),
      simple.bind(api.pa_simple_new, "pa_simple_new"),
      simple.bind(api.pa_simple_read, "pa_simple_read"),
      simple.bind(api.pa_simple_free, "pa_simple_free"),
  });
  if (!bound) return std::unexpected(bound.error());
  return api;
}

std::expected<const PulseApi*, std::string> pulse_api() {
  // Never unloaded: a recognition may still be listening on its thread while the program exits.
  static auto* libraries =
      new os::LazyLibraries<PulseApi>({os::library_names::kPulse, os::library_names::kPulseSimple}, bind_pulse);
  return libraries->get();
}

AudioFailure failure_of(const PulseApi& pa, int error) {
  // Access and key errors mean the microphone is blocked; an unreachable, missing or lost server
  // or device means there is no microphone; anything else is a plain failure. The text always
  // comes from pa_strerror.
  switch (error) {
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY:
      return {AudioFailure::Kind::blocked, pa.pa_strerror(error)};
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_NOENTITY:
    case PA_ERR_INVALIDSERVER:
    case PA_ERR_CONNECTIONTERMINATED:
      return {AudioFailure::Kind::no_microphone, pa.pa_strerror(error)};
    default:
      return {AudioFailure::Kind::failed, pa.pa_strerror(error)};
  }
}

// What the server says about its default input: its name, or why there is no microphone behind it.
struct DefaultInput {
  // Shared by on_state, on_server and on_source through the user pointer. Setting done ends the
  // wait in default_input, which checks failure before name.
  const PulseApi& pa;
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  std::optional<std::string> name;
  std::optional<AudioFailure> failure;
  bool done = false;

  void fail(AudioFailure f) {
    failure = std::move(f);
    done = true;
  }
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto* q = static_cast<DefaultInput*>(user);
  // After the first answer, every later call is ignored, including the end-of-list one.
  if (q->done) return;
  // The library calls this once per source with eol 0, once more with eol > 0 at the end of the
  // list, and with eol < 0 on an error.
  if (eol < 0) return q->fail({AudioFailure::Kind::no_microphone, "no default input device"});
  // The end of the list, or a call without info, leaves the state as it is.
  if (eol > 0 || !info) return;
  // The monitor of an output would record what the computer plays, not what the user says.
  if (info->monitor_of_sink != PA_INVALID_INDEX)
    return q->fail({AudioFailure::Kind::no_microphone, "the default input is the monitor of an output"});
  // The name is copied, since info is only valid during the callback.
  q->name = info->name;
  q->done = true;
}

void on_server(pa_context* c, const pa_server_info* info, void* user) {
  auto* q = static_cast<DefaultInput*>(user);
  // A missing or empty default source name means there is no microphone.
  if (!info || !info->default_source_name || !*info->default_source_name)
    return q->fail({AudioFailure::Kind::no_microphone, "no default input device"});
  // The next query is chained from inside the callback. Unreferencing only drops this code's hold
  // on the operation; its callback still runs.
  pa_operation* op = q->pa.pa_context_get_source_info_by_name(c, info->default_source_name, on_source, q);
  if (!op) return q->fail(failure_of(q->pa, q->pa.pa_context_errno(c)));
  q->pa.pa_operation_unref(op);
}

void on_state(pa_context* c, void* user) {
  auto* q = static_cast<DefaultInput*>(user);
  const PulseApi& pa = q->pa;
  // Connecting and authorising states pass through. Only READY starts the queries, and FAILED or
  // TERMINATED end the wait with the context's error.
  switch (pa.pa_context_get_state(c)) {
    case PA_CONTEXT_READY: {
      pa_operation* op = pa.pa_context_get_server_info(c, on_server, q);
      if (!op) return q->fail(failure_of(pa, pa.pa_context_errno(c)));
      pa.pa_operation_unref(op);
      return;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      return q->fail(failure_of(pa, pa.pa_context_errno(c)));
    default:
      return;
  }
}

std::expected<std::string, AudioFailure> default_input(const PulseApi& pa) {
  // q lives on this stack, and the callbacks only run inside pa_mainloop_iterate below, while q is
  // still alive.
  DefaultInput q{pa};
  q.loop = pa.pa_mainloop_new();
  if (!q.loop) return std::unexpected(AudioFailure{AudioFailure::Kind::failed, "the sound client could not start"});
  q.context = pa.pa_context_new(pa.pa_mainloop_get_api(q.loop), kClientName);
  if (q.context) {
    // The callback is set before connecting, so the first state change is not missed.
    pa.pa_context_set_state_callback(q.context, on_state, &q);
    // No autospawn: a missing sound server means there is no microphone to use.
    if (pa.pa_context_connect(q.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      q.fail(failure_of(pa, pa.pa_context_errno(q.context)));
    // Each iteration blocks until an event. The loop ends when a callback sets done or the loop
    // returns an error; in the latter case neither name nor failure may be set, and the final
    // check reports no default input.
    while (!q.done && pa.pa_mainloop_iterate(q.loop, 1, nullptr) >= 0) {
    }
    // The context is disconnected and released before the loop it runs on is freed.
    pa.pa_context_disconnect(q.context);
    pa.pa_context_unref(q.context);
  } else {
    q.fail({AudioFailure::Kind::failed, "the sound client could not start"});
  }
  pa.pa_mainloop_free(q.loop);
  if (q.failure) return std::unexpected(*q.failure);
  if (!q.name) return std::unexpected(AudioFailure{AudioFailure::Kind::no_microphone, "no default input device"});
  return *q.name;
}

class PulseMicrophone final : public AudioSource {
 public:
  // Takes ownership of the stream, which the destructor frees.
  PulseMicrophone(const PulseApi& pa, pa_simple* stream) : pa_(pa), stream_(stream) {}
  ~PulseMicrophone() override { pa_.pa_simple_free(stream_); }

  std::expected<void, AudioFailure> read(std::span<std::int16_t> out) override {
    int error = 0;
    // Blocks until out is full: size_bytes is the sample count × 2, so 1600 samples are read as
    // 3200 bytes.
    if (pa_.pa_simple_read(stream_, out.data(), out.size_bytes(), &error) < 0) {
      AudioFailure f = failure_of(pa_, error);
      // A device that goes away while listening is a missing microphone from then on.
      if (f.kind == AudioFailure::Kind::failed) f.kind = AudioFailure::Kind::no_microphone;
      return std::unexpected(f);
    }
    return {};
  }

 private:
  const PulseApi& pa_;
  pa_simple* stream_;
};

}  // namespace

std::expected<std::unique_ptr<AudioSource>, AudioFailure> open_microphone() {
  auto loaded = pulse_api();
  if (!loaded)
    return std::unexpected(AudioFailure{AudioFailure::Kind::failed,
                                        "the sound client is not available: " + loaded.error()});
  const PulseApi& pa = **loaded;
  auto device = default_input(pa);
  if (!device) return std::unexpected(device.error());
  // 16-bit little-endian mono at kSampleRate, the layout read() fills.
  const pa_sample_spec spec{PA_SAMPLE_S16LE, kSampleRate, 1};
  pa_buffer_attr attr{};
  // (uint32_t)-1 leaves the maximum buffer size to the server.
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // In bytes, kSampleRate / 10 samples × 2 bytes each; at 16000 Hz that is 1600 samples, or 3200
  // bytes.
  attr.fragsize = kSampleRate / 10 * 2;  // 100 ms: a stop or the end of speech is noticed quickly
  int error = 0;
  // Opens the source that default_input named, on the default server (null), for recording only.
  pa_simple* stream = pa.pa_simple_new(nullptr, kClientName, PA_STREAM_RECORD, device->c_str(), "Voice search", &spec,
                                       nullptr, &attr, &error);
  if (!stream) return std::unexpected(failure_of(pa, error));
  return std::make_unique<PulseMicrophone>(pa, stream);
}

}  // namespace kivo::search
