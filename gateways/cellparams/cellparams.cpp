// cellparams: the cell's parameters of a measurement file from MATLAB or
// GNU Octave.
//
//   p = cellparams(data_path)
//   p = cellparams(data_path, table)
//
// p is a struct array with one element per row of the table ('steps', the
// default, 'summary' or 'segments'), in file order, whose fields are the
// columns of that table as `cellpost parameters` writes it; -1 when the
// parameters could not be computed. The gateway only tests and converts the
// arguments and turns the driver's JSON rows into the struct array; the
// parameters are the library's.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "driver/driver.hpp"
#include "gateway.hpp"
#include "parameters/cell_parameters.hpp"
#include "support/context.hpp"
#include "support/utf8.hpp"

namespace {

using cellpost::gateway::copy_string;
using cellpost::gateway::report_argument_error;

// A character array of one row, or '': a path of several rows would copy
// column by column into another path.
bool is_text_row(const mxArray* array) {
    return mxIsChar(array) && (mxGetM(array) == 1 || mxGetNumberOfElements(array) == 0);
}

// Positions of the arguments.
constexpr int data_path_in = 0;
constexpr int table_in = 1;

// The longest table name, "segments", and its terminator, with room for one
// character more so that a longer name never copies whole.
constexpr std::size_t table_buffer_size = 10;

struct TableName {
    const char* name;
    cellpost::ParameterTable table;
};
constexpr TableName table_names[] = {{"steps", cellpost::ParameterTable::steps},
                                     {"summary", cellpost::ParameterTable::summary},
                                     {"segments", cellpost::ParameterTable::segments}};

// The column names of the table, as the header line of its CSV names them.
std::vector<std::string> column_names(cellpost::ParameterTable table) {
    std::string header;
    switch (table) {
        case cellpost::ParameterTable::steps: cellpost::append_parameters_csv_header(header); break;
        case cellpost::ParameterTable::summary: cellpost::append_summary_csv_header(header); break;
        case cellpost::ParameterTable::segments: cellpost::append_segment_parameters_csv_header(header); break;
    }
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find_first_of(",\n", at);
        if (end == std::string::npos) end = header.size();
        names.emplace_back(header, at, end - at);
        at = end + 1;
    }
    return names;
}

// Reads one JSON row as the library writes them, {"name": value, ...} on
// one line, each value a number, null or a quoted text. Each value is
// handed over as the host array that it becomes: a double, [] (null, left
// unset) or a character array.
class JsonRow {
public:
    explicit JsonRow(std::string_view line) : line_(line) {}

    // Calls `set(field, array)` for each value that is not null, with the
    // field's position among `names`; false when the row's keys are not
    // `names` in that order, or the row is not of that form.
    template <class Set>
    bool read(const std::vector<std::string>& names, Set&& set) {
        if (!take('{')) return false;
        for (std::size_t field = 0; field < names.size(); ++field) {
            if (field > 0 && !take(',')) return false;
            if (!text(key_) || key_ != names[field] || !take(':')) return false;
            skip_spaces();
            if (line_.substr(at_, 4) == "null") {
                at_ += 4;
            } else if (at_ < line_.size() && line_[at_] == '"') {
                if (!text(value_)) return false;
                set(static_cast<int>(field), mxCreateString(value_.c_str()));
            } else {
                double number = 0;
                const char* const begin = line_.data() + at_;
                const auto [end, error] = std::from_chars(begin, line_.data() + line_.size(), number);
                if (error != std::errc()) return false;
                at_ += static_cast<std::size_t>(end - begin);
                set(static_cast<int>(field), mxCreateDoubleScalar(number));
            }
        }
        return take('}');
    }

private:
    void skip_spaces() {
        while (at_ < line_.size() && line_[at_] == ' ') ++at_;
    }

    bool take(char c) {
        skip_spaces();
        if (at_ >= line_.size() || line_[at_] != c) return false;
        ++at_;
        return true;
    }

    // A quoted text with its escapes undone, in UTF-8.
    bool text(std::string& out) {
        out.clear();
        if (!take('"')) return false;
        while (at_ < line_.size()) {
            const char c = line_[at_++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= line_.size()) return false;
            const char e = line_[at_++];
            switch (e) {
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    // Written for control characters and for bytes that are
                    // not UTF-8 (as their Latin-1 code points): never a
                    // surrogate.
                    std::uint32_t code = 0;
                    if (!hex4(code)) return false;
                    cellpost::append_utf8(out, code);
                    break;
                }
                default: out += e; break;  // '"', '\\' and '/'
            }
        }
        return false;
    }

    bool hex4(std::uint32_t& value) {
        if (at_ + 4 > line_.size()) return false;
        const char* const begin = line_.data() + at_;
        const auto [end, error] = std::from_chars(begin, begin + 4, value, 16);
        if (error != std::errc() || end != begin + 4) return false;
        at_ += 4;
        return true;
    }

    std::string_view line_;
    std::size_t at_ = 0;
    std::string key_;
    std::string value_;
};

// The rows of `text`, one JSON row per line, as an n x 1 struct array with
// the table's columns as its fields; null when a row does not read.
mxArray* struct_rows(const std::string& text, cellpost::ParameterTable table) {
    const std::vector<std::string> names = column_names(table);
    std::vector<const char*> fields;
    for (const std::string& name : names) fields.push_back(name.c_str());
    const std::size_t rows =
        text.empty() ? 0 : static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    mxArray* const array =
        mxCreateStructMatrix(static_cast<mwSize>(rows), 1, static_cast<int>(fields.size()), fields.data());
    std::size_t at = 0;
    for (std::size_t row = 0; row < rows; ++row) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        JsonRow reader(std::string_view(text).substr(at, end - at));
        const bool read = reader.read(names, [&](int field, mxArray* value) {
            mxSetFieldByNumber(array, static_cast<mwIndex>(row), field, value);
        });
        if (!read) return nullptr;
        at = end + 1;
    }
    return array;
}

void parameters_gateway(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    cellpost::gateway::TextArguments text_arguments(nrhs, prhs, {data_path_in, table_in});
    prhs = text_arguments.get();
    plhs[0] = mxCreateDoubleScalar(-1.0);

    if (nlhs > 1 || nrhs < 1 || nrhs > 2 ||
        mxGetNumberOfElements(prhs[data_path_in]) > cellpost::gateway::path_buffer_size) {
        report_argument_error(
            ": Error: Wrong number of input or output parameters or some input(s) are too big.\n");
        return;
    }
    if (!is_text_row(prhs[data_path_in]) || (nrhs > table_in && !is_text_row(prhs[table_in]))) {
        report_argument_error(": Error: All inputs are not strings.\n");
        return;
    }
    char data_path[cellpost::gateway::path_buffer_size] = {};
    if (!copy_string(prhs[data_path_in], data_path, sizeof data_path)) {
        report_argument_error(": Error: Could not get input path.\n");
        return;
    }
    cellpost::Request request;
    request.operation = cellpost::Operation::parameters;
    request.path = data_path;
    request.table_format = cellpost::TableFormat::json;
    if (nrhs > table_in) {
        char table[table_buffer_size] = {};
        const TableName* named = nullptr;
        if (copy_string(prhs[table_in], table, sizeof table)) {
            for (const TableName& t : table_names) {
                if (std::string_view(table) == t.name) named = &t;
            }
        }
        if (named == nullptr) {
            report_argument_error(": Error: Unknown table: 'steps', 'summary' or 'segments'.\n");
            return;
        }
        request.parameter_table = named->table;
    }

    const cellpost::Context context = cellpost::gateway::call_context();
    request.threads = context.threads;
    const cellpost::Outcome outcome = cellpost::perform_file(request, nullptr, context);
    if (outcome.status != cellpost::Status::ok) {
        report_argument_error((": Error: " + outcome.error + "\n").c_str());
        return;
    }
    mxArray* const rows = struct_rows(outcome.text, request.parameter_table);
    if (rows == nullptr) {
        report_argument_error(": Error: The parameters could not be read back.\n");
        return;
    }
    plhs[0] = rows;
}

}  // namespace

CELLPOST_MEX_ENTRY_POINTS(parameters_gateway)
