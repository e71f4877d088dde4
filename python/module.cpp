// The cellpost._core extension: the library's operations for Python.
//
// Each operation runs with the GIL released, on a Context of its own, so
// Python threads can work on several files at once. Each file goes through
// the library's driver, as in the command-line tool: its outcome comes back
// as the keys of its JSON line, typed, and as the JSON line itself, which
// the cellpost package turns into a Result. Console lines go to a Python
// callable, one call per line, with the GIL taken for the call. The
// argument checks live in the package; this file only converts and calls.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include <signal.h>

#include "driver/driver.hpp"
#include "interruption.hpp"
#include "export/extract_segments.hpp"
#include "export/segment_file.hpp"
#include "overview/segment_table.hpp"
#include "support/output_layout.hpp"
#include "support/paths.hpp"
#include "support/pending_files.hpp"

namespace py = pybind11;

namespace cellpost::python {

namespace {

// Library text as a Python str: UTF-8, other bytes kept as surrogates (as
// os.fsdecode keeps them in file names).
py::str decoded(std::string_view text) {
    PyObject* object = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
    if (object == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(object);
}

// A stdio stream whose complete lines go to a Python callable. The library
// writes its console through a FILE*; this is that FILE* for Python.
class ConsoleSink {
public:
    ConsoleSink(py::object target, Interruption& interruption)
        : target_(std::move(target)), interruption_(interruption) {
        if (target_.is_none()) return;
#if defined(__GLIBC__)
        cookie_io_functions_t functions{};
        functions.write = &ConsoleSink::write;
        functions.close = &ConsoleSink::close;
        stream_ = ::fopencookie(this, "w", functions);
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__)
        stream_ = ::funopen(this, nullptr, &ConsoleSink::write_bsd, nullptr, &ConsoleSink::close_bsd);
#endif
        if (stream_ == nullptr) throw std::runtime_error("cannot route the console lines to the callable");
        std::setvbuf(stream_, nullptr, _IONBF, 0);
    }
    ~ConsoleSink() {
        if (stream_ != nullptr) {
            py::gil_scoped_acquire gil;
            std::fclose(stream_);
        }
    }
    ConsoleSink(const ConsoleSink&) = delete;
    ConsoleSink& operator=(const ConsoleSink&) = delete;

    // The stream for Context::console; null (silent) without a callable.
    std::FILE* stream() const { return stream_; }

    // Hands on a last unfinished line and raises what the callable raised.
    void finish() {
        if (stream_ != nullptr) {
            std::fclose(stream_);
            stream_ = nullptr;
        }
        if (error_) {
            py::error_already_set error = std::move(*error_);
            error_.reset();
            throw error;
        }
    }

private:
    static ssize_t write(void* cookie, const char* data, std::size_t n) {
        static_cast<ConsoleSink*>(cookie)->take(std::string_view(data, n));
        return static_cast<ssize_t>(n);
    }
    static int close(void* cookie) {
        static_cast<ConsoleSink*>(cookie)->flush_pending();
        return 0;
    }
#if !defined(__GLIBC__)
    static int write_bsd(void* cookie, const char* data, int n) {
        static_cast<ConsoleSink*>(cookie)->take(std::string_view(data, static_cast<std::size_t>(n)));
        return n;
    }
    static int close_bsd(void* cookie) { return close(cookie); }
#endif

    void take(std::string_view data) {
        pending_.append(data);
        std::size_t begin = 0;
        for (std::size_t lf; (lf = pending_.find('\n', begin)) != std::string::npos; begin = lf + 1) {
            deliver(std::string_view(pending_).substr(begin, lf - begin));
        }
        pending_.erase(0, begin);
    }

    void flush_pending() {
        if (!pending_.empty()) deliver(pending_);
        pending_.clear();
    }

    // After the first exception the callable is not called again; the
    // exception is raised when the operation is over. A KeyboardInterrupt
    // (Ctrl-C while the callable ran) interrupts the operation.
    void deliver(std::string_view line) {
        if (error_ || interruption_.interrupted()) return;
        py::gil_scoped_acquire gil;
        try {
            target_(decoded(line));
        } catch (py::error_already_set& error) {
            if (error.matches(PyExc_KeyboardInterrupt)) {
                interruption_.interrupt(std::move(error));
            } else {
                error_.emplace(std::move(error));
            }
        }
    }

    py::object target_;
    Interruption& interruption_;
    std::FILE* stream_ = nullptr;
    std::string pending_;
    std::optional<py::error_already_set> error_;
};

// SIGTERM (what a scheduler or a Dask nanny sends) and SIGHUP end the
// process by default while a call writes, and would leave its files behind.
// While at least one call runs, a handler of the module's takes these
// signals: where the interpreter left the default action, it removes the
// pending files and then ends the process of the signal as the default
// would; where someone installed a handler (a Python-level one, through
// the interpreter's own), it hands the signal on to that handler and
// removes nothing, since the process may live on and each call then cleans
// up after itself. An ignored signal stays ignored. When the last call
// ends, the earlier handlers are put back unless they were replaced
// meanwhile. SIGINT is left to the interpreter: its handler only notes the
// signal, and KeyboardInterrupt comes once the call has returned.
//
// The handler runs on whichever thread the signal reaches and cannot wait
// for a call halfway through creating or renaming a file: in that instant
// the file may stay. The tool, which owns its process, takes its signals on
// a thread of its own and has no such window.
class CallSignals {
public:
    CallSignals() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (calls_++ > 0) return;
        for (std::size_t i = 0; i < count; ++i) {
            installed_[i] = false;
            struct sigaction was {};
            if (sigaction(signals[i], nullptr, &was) != 0 || was.sa_handler == SIG_IGN) continue;
            previous_[i] = was;
            struct sigaction action {};
            action.sa_sigaction = &CallSignals::on_signal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_SIGINFO | SA_RESTART;
            installed_[i] = sigaction(signals[i], &action, nullptr) == 0;
        }
    }
    ~CallSignals() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (--calls_ > 0) return;
        for (std::size_t i = 0; i < count; ++i) {
            if (!installed_[i]) continue;
            struct sigaction now {};
            if (sigaction(signals[i], nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0 &&
                now.sa_sigaction == &CallSignals::on_signal) {
                sigaction(signals[i], &previous_[i], nullptr);
            }
            installed_[i] = false;
        }
    }
    CallSignals(const CallSignals&) = delete;
    CallSignals& operator=(const CallSignals&) = delete;

private:
    static constexpr int signals[] = {SIGTERM, SIGHUP};
    static constexpr std::size_t count = sizeof signals / sizeof signals[0];

    static void on_signal(int signal_number, siginfo_t* info, void* context) {
        std::size_t i = 0;
        while (i < count && signals[i] != signal_number) ++i;
        if (i == count) return;
        const struct sigaction& was = previous_[i];
        if ((was.sa_flags & SA_SIGINFO) != 0) {
            if (was.sa_sigaction != nullptr) was.sa_sigaction(signal_number, info, context);
            return;
        }
        if (was.sa_handler != SIG_DFL) {
            if (was.sa_handler != SIG_IGN) was.sa_handler(signal_number);
            return;
        }
        CallFiles::unlink_every();
        raise_with_default_action(signal_number);
    }

    static inline std::mutex mutex_;
    static inline int calls_ = 0;
    static inline struct sigaction previous_[count] = {};
    static inline bool installed_[count] = {};
};

// The Context of one call: console to the sink, never waiting for a key.
// Interruption::attach adds the files being written, registered for the
// signal handling and for Ctrl-C.
Context call_context(const ConsoleSink& sink) {
    Context context;
    context.console = sink.stream();
    context.keyboard = nullptr;
    return context;
}

// Runs `work(context)` without the GIL, with the console routed to `log` and
// the reading's progress to `progress`; returns what it returns, or raises
// the KeyboardInterrupt that ended it.
template <class Work>
auto perform(const py::object& log, const py::object& progress, Work&& work) {
    Interruption interruption;
    ConsoleSink sink(log, interruption);
    Context context = call_context(sink);
    interruption.attach(context, progress);
    std::optional<decltype(work(context))> result;
    {
        const CallSignals signals;
        py::gil_scoped_release release;
        result.emplace(work(context));
    }
    interruption.raise_if_interrupted();
    sink.finish();
    return std::move(*result);
}

py::bytes to_bytes(const std::string& text) { return py::bytes(text.data(), text.size()); }

// Where the operations put their outputs for `path` (under `output_dir`
// when it is not empty): the stem, the report, the export directory and
// the segment table; None for each when the path has no stem.
py::dict layout(const std::string& path, const std::string& output_dir) {
    const OutputLayout outputs =
        output_dir.empty() ? output_layout(path.c_str()) : output_layout_in(path.c_str(), output_dir);
    py::dict out;
    const auto text = [&](const std::string& value) {
        return outputs.has_stem ? py::object(to_bytes(value)) : py::object(py::none());
    };
    out["stem"] = text(outputs.stem);
    out["report"] = text(outputs.report_path);
    out["segments_dir"] = text(outputs.export_directory);
    out["segment_table"] = text(segment_table_path(outputs));
    return out;
}

// A key's value as Python has it: None, int, bool, bytes (texts, decoded
// by the package: file names as the file system names them) or a list of
// ints.
py::object value_of(const JsonField& field) {
    switch (field.kind) {
        case JsonField::Kind::null:
            break;
        case JsonField::Kind::number:
            return py::int_(field.number);
        case JsonField::Kind::boolean:
            return py::bool_(field.number != 0);
        case JsonField::Kind::text:
            return py::bytes(field.text.data(), field.text.size());
        case JsonField::Kind::numbers: {
            py::list numbers;
            for (const std::int64_t n : *field.numbers) numbers.append(n);
            return numbers;
        }
    }
    return py::none();
}

Operation operation_named(const std::string& name) {
    for (const Operation operation : {Operation::audit, Operation::split, Operation::mend, Operation::run,
                                      Operation::overview, Operation::segments, Operation::parameters}) {
        if (name == operation_name(operation)) return operation;
    }
    throw py::value_error("no such operation: " + name);
}

ParameterTable parameter_table_named(const std::string& name) {
    if (name == "steps") return ParameterTable::steps;
    if (name == "summary") return ParameterTable::summary;
    if (name == "segments") return ParameterTable::segments;
    throw py::value_error("no such parameters table: " + name + " (steps, summary or segments)");
}

// Runs one operation on one file through the driver; returns the keys of
// its JSON line as a dict, in the line's order, the line, the findings as
// JSON lines (audit with `keep_findings`) and the segment table as JSON
// lines (segments).
py::tuple perform_request(const std::string& operation, const std::string& path, bool lite, int position,
                          bool auto_position, bool dry_run, const std::string& output_dir, int threads,
                          bool keep_findings, const py::object& log,
                          const py::object& progress, const std::string& parameter_table) {
    Request request;
    request.operation = operation_named(operation);
    request.path = path;
    request.lite = lite;
    request.position = position;
    request.auto_position = auto_position;
    request.dry_run = dry_run;
    request.output_dir = output_dir;
    request.threads = threads;
    request.keep_findings = keep_findings;
    request.table_format = TableFormat::json;
    request.parameter_table = parameter_table_named(parameter_table);
    // The segment table is gathered in a scratch file and read back into
    // its text alone, never held twice.
    request.stream_table = true;
    Outcome outcome =
        perform(log, progress, [&](const Context& context) { return perform_file(request, nullptr, context); });
    const bool tabled = request.operation == Operation::segments || request.operation == Operation::parameters;
    std::string table;
    if (outcome.write_table) {
        bool read = false;
        {
            py::gil_scoped_release release;
            read = outcome.write_table([&](std::string_view text) {
                table += text;
                return true;
            });
            outcome.write_table = nullptr;
        }
        // The line end after the table, as after a result line.
        if (!table.empty()) table.pop_back();
        if (!read) {
            table.clear();
            fail(outcome, "segments failed: cannot read the table back from its scratch file");
        }
    } else if (tabled && outcome.status != Status::failed) {
        table = outcome.text;
    }
    py::dict fields;
    for (const JsonField& field : outcome_fields(request, outcome)) fields[py::str(field.key)] = value_of(field);
    return py::make_tuple(fields, to_bytes(json_line(request, outcome)), to_bytes(outcome.findings), to_bytes(table));
}

// Moves a column into a NumPy array that owns it.
template <class T>
py::array_t<T> to_array(std::vector<T>&& column) {
    auto* owned = new std::vector<T>(std::move(column));
    py::capsule release(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return py::array_t<T>(static_cast<py::ssize_t>(owned->size()), owned->data(), release);
}

py::dict read_segment(const std::string& path) {
    SegmentColumns columns;
    SegmentRead read;
    int open_error = 0;
    {
        py::gil_scoped_release release;
        errno = 0;
        read = read_segment_file(path.c_str(), columns);
        open_error = errno;
    }
    if (read.failure != SegmentReadFailure::none) {
        std::string message = segment_read_failure_text(read.failure);
        if (read.line > 0) message += " (line " + std::to_string(read.line) + ")";
        if (read.failure == SegmentReadFailure::cannot_open) {
            // OSError(errno, text, name) is FileNotFoundError,
            // PermissionError, IsADirectoryError... as errno says.
            if (open_error != 0) {
                errno = open_error;
                PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, decoded(path).ptr());
            } else {
                PyErr_Format(PyExc_OSError, "%s: %s", message.c_str(), path.c_str());
            }
            throw py::error_already_set();
        }
        if (read.failure == SegmentReadFailure::no_memory) throw std::bad_alloc();
        if (read.failure == SegmentReadFailure::read_error) throw std::runtime_error(message);
        throw py::value_error(message);
    }
    py::dict out;
    out["time_of_day"] = to_array(std::move(columns.time_of_day));
    out["elapsed"] = to_array(std::move(columns.elapsed));
    out["stamp"] = to_array(std::move(columns.stamp));
    out["current"] = to_array(std::move(columns.current));
    out["voltage"] = to_array(std::move(columns.voltage));
    out["temperature"] = to_array(std::move(columns.temperature));
    out["charge"] = to_array(std::move(columns.charge));
    out["command_type"] = to_array(std::move(columns.command_type));
    return out;
}

// The segment files of a measurement file that exist, in order: tuples of
// number, path and letter (None when the first row starts no segment).
py::list segment_files(const std::string& path, const std::string& output_dir) {
    py::list out;
    const OutputLayout layout =
        output_dir.empty() ? output_layout(path.c_str()) : output_layout_in(path.c_str(), output_dir);
    if (!layout.has_stem) return out;
    for (int number = 1; number <= export_window; ++number) {
        const std::string file = layout.segment_path(number);
        if (file_size(file.c_str()) < 0) continue;
        const int type = first_command_type(file.c_str());
        const char letter = segment_letter(type);
        out.append(py::make_tuple(number, to_bytes(file),
                                  letter == 0 ? py::object(py::none()) : py::object(py::str(&letter, 1))));
    }
    return out;
}

}  // namespace

}  // namespace cellpost::python

PYBIND11_MODULE(_core, m) {
    using namespace cellpost::python;
    m.doc() = "The cellpost library's operations; use the cellpost package, which checks the arguments.";
    m.def("perform", &perform_request, py::arg("operation"), py::arg("path"), py::arg("lite") = false,
          py::arg("position") = 0, py::arg("auto_position") = false, py::arg("dry_run") = false,
          py::arg("output_dir") = std::string(), py::arg("threads") = 1, py::arg("keep_findings") = false,
          py::arg("log") = py::none(), py::arg("progress") = py::none(), py::arg("table") = "steps");
    m.def("layout", &layout, py::arg("path"), py::arg("output_dir") = std::string());
    m.def("read_segment", &read_segment, py::arg("path"));
    m.def("segment_files", &segment_files, py::arg("path"), py::arg("output_dir") = std::string());
    m.attr("export_window") = cellpost::export_window;
    m.attr("version") = CELLPOST_VERSION;
}
