// The engine's log events, forwarded to Python's `logging`. Events are copied and handed to one
// blocking-pool strand, which takes the interpreter lock; the threads that log never wait for it.
// Whether a level is on is decided from a cached threshold that follows the "tamberlind"
// logger, so events nobody listens to cost one atomic load.
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <array>
#include <atomic>
#include <vector>

#include "python/bridge.hpp"
#include "python/classes.hpp"
#include "runtime/log.hpp"

namespace tamberlind::python {
namespace {

using runtime::Level;

struct Event {
  Level level = Level::Debug;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Attributes of a LogRecord that `extra` must not overwrite.
constexpr std::array<std::string_view, 23> kReserved = {
    "name",        "msg",     "args",     "levelname",       "levelno",    "pathname",
    "filename",    "module",  "exc_info", "exc_text",        "stack_info", "lineno",
    "funcName",    "created", "msecs",    "relativeCreated", "thread",     "threadName",
    "processName", "process", "message",  "asctime",         "taskName"};

// "tamberlind_cdp::connection" → "tamberlind.cdp.connection".
std::string logger_name(std::string_view target) {
  std::string name;
  if (target.starts_with("tamberlind_")) {
    name = "tamberlind.";
    target.remove_prefix(11);
  } else if (!target.starts_with("tamberlind")) {
    name = "tamberlind.";
  }
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target.compare(i, 2, "::") == 0) {
      name += '.';
      ++i;
    } else {
      name += target[i];
    }
  }
  return name;
}

void emit(const Event& e) {
  Ref logging(PyImport_ImportModule("logging"));
  Ref logger;
  if (logging)
    logger =
        Ref(PyObject_CallMethod(logging.get(), "getLogger", "s", logger_name(e.target).c_str()));
  if (!logger) {
    PyErr_Clear();
    return;
  }
  // The fields go both into the text, where a plain formatter shows them, and into `extra`.
  std::string text = e.message;
  Ref extra(PyDict_New());
  for (const auto& [k, v] : e.fields) {
    text.append(" ").append(k).append("=").append(v);
    std::string key = k;
    for (auto r : kReserved) {
      if (key == r) key.insert(0, "tamberlind_");
    }
    Ref value = py_text(v);
    if (extra && value) PyDict_SetItemString(extra.get(), key.c_str(), value.get());
  }
  const int levelno = e.level == Level::Debug ? 10 : e.level == Level::Info ? 20 : 30;
  Ref method(PyObject_GetAttrString(logger.get(), "log"));
  Ref message = py_text(text);
  Ref args;
  if (method && message) args = Ref(Py_BuildValue("(isO)", levelno, "%s", message.get()));
  Ref kwargs(PyDict_New());
  if (args && kwargs && extra && PyDict_SetItemString(kwargs.get(), "extra", extra.get()) == 0) {
    Ref r(PyObject_Call(method.get(), args.get(), kwargs.get()));
  }
  // A failing handler is the application's business; it must not break the engine.
  PyErr_Clear();
}

asio::strand<asio::thread_pool::executor_type>& log_strand() {
  static auto strand = asio::make_strand(runtime::blocking());
  return strand;
}

void sink(Level level, std::string_view target, std::string_view message,
          std::span<const runtime::Field> fields) {
  Event e;
  e.level = level;
  e.target = target;
  e.message = message;
  for (const auto& f : fields) e.fields.emplace_back(f.name, f.value);
  asio::post(log_strand(), [e = std::move(e)] { with_python([&e] { emit(e); }); });
}

// The threshold installed: -1 none yet, 3 no sink.
std::atomic<int> g_installed{-1};

}  // namespace

void refresh_log_threshold() {
  Ref logging(PyImport_ImportModule("logging"));
  Ref logger;
  if (logging) logger = Ref(PyObject_CallMethod(logging.get(), "getLogger", "s", "tamberlind"));
  Ref level;
  if (logger) level = Ref(PyObject_CallMethod(logger.get(), "getEffectiveLevel", nullptr));
  const long levelno = level ? PyLong_AsLong(level.get()) : 30;
  PyErr_Clear();
  const int wanted = levelno <= 10 ? 0 : levelno <= 20 ? 1 : levelno <= 30 ? 2 : 3;
  if (g_installed.exchange(wanted) == wanted) return;
  if (wanted == 3) {
    runtime::set_sink({}, Level::Warn);
  } else {
    runtime::set_sink(sink, static_cast<Level>(wanted));
  }
}

bool init_logging() {
  refresh_log_threshold();
  return true;
}

}  // namespace tamberlind::python
