/*
 * Turns a CLI11 command-line definition into a bash, zsh or fish completion script, returned as
 * one string. The parser is first copied into a Model, where placeholder texts already decide what
 * each value completes to. One of three writers then renders that Model, so a change in reading
 * placeholders reaches all shells, while a change of syntax stays in one writer. The writers share
 * the helpers that join words and list spellings, and each maps a Value to shell code in its own
 * way. No state is kept between calls.
 */
#include "completion.hpp"

#include <cctype>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace cellpost::cli {

namespace {

// What a word at some place on the command line completes to.
struct Value {
    // The writers read words only for choices; for the other kinds it may hold leftovers and is
    // ignored.
    enum Kind { nothing, files, directories, choices };
    Kind kind = nothing;
    std::vector<std::string> words;
};

// Texts are stored raw, and each writer escapes them for its own syntax. At least one of shorts
// and longs must be filled, because zsh_option_specs takes the first spelling without checking.
struct OptionModel {
    std::vector<std::string> shorts;  // without "-"
    std::vector<std::string> longs;   // without "--"
    bool takes_value = false;
    Value value;
    std::string placeholder;
    std::string summary;
};

// Has room for one operand description. Only the zsh writer uses many_operands and operand_name;
// bash and fish go by has_operands and operands alone.
struct CommandModel {
    std::string name;
    std::string summary;
    std::vector<OptionModel> options;
    bool has_operands = false;
    bool many_operands = false;
    std::string operand_name;
    Value operands;
};

struct Model {
    std::string program;
    std::vector<OptionModel> options;
    std::vector<CommandModel> commands;
};

// Splits at '|' and strips trailing dots and blanks from each piece: "FILE..." gives "FILE", and
// "N|auto" gives "N" and "auto". Empty pieces are dropped, so an empty text gives an empty list.
std::vector<std::string> alternatives(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    // The appended '|' flushes the last word through the same branch as the others.
    for (const char c : text + '|') {
        if (c == '|') {
            while (!word.empty() && (word.back() == '.' || word.back() == ' ')) word.pop_back();
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return out;
}

// One upper-case letter anywhere makes a word a placeholder instead of something to type: "auto"
// passes, "N" does not. Digits and punctuation pass too.
bool is_literal(const std::string& word) {
    for (const char c : word) {
        // isupper is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes.
        if (std::isupper(static_cast<unsigned char>(c)) != 0) return false;
    }
    return !word.empty();
}

// The last recognised word sets the kind. For "N|auto", N matches no branch and auto gives choices
// with one word; for "N" alone the kind stays nothing.
Value value_of(const std::string& option_text) {
    Value value;
    for (const std::string& word : alternatives(option_text)) {
        if (word == "DIR") {
            value.kind = Value::directories;
        } else if (word == "FILE" || word == "LOG") {
            value.kind = Value::files;
        } else if (is_literal(word)) {
            value.kind = Value::choices;
            value.words.push_back(word);
        }
    }
    return value;
}

// The first clause of a help text: enough for a completion menu.
std::string summary_of(const std::string& description) {
    std::string out;
    for (std::size_t i = 0; i < description.size(); ++i) {
        const char c = description[i];
        if (c == ':' || c == ';' || c == '(' || c == '\n') break;
        // A period ends the clause only before a space or at the end, so one inside a file name
        // such as "log.txt" is kept.
        if (c == '.' && (i + 1 == description.size() || description[i + 1] == ' ')) break;
        out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Returns the named options and, when operands is given, fills in its operand fields from the
// positional. Passing null leaves positionals out.
std::vector<OptionModel> options_of(const CLI::App& app, CommandModel* operands) {
    std::vector<OptionModel> out;
    for (const CLI::Option* option : app.get_options()) {
        if (option->nonpositional()) {
            OptionModel model;
            model.shorts = option->get_snames();
            model.longs = option->get_lnames();
            // A flag expects no values, so its minimum is zero and the word after it is completed
            // as an ordinary argument.
            model.takes_value = option->get_expected_min() > 0;
            model.placeholder = option->get_option_text();
            model.value = value_of(model.placeholder);
            model.summary = summary_of(option->get_description());
            out.push_back(std::move(model));
        } else if (operands != nullptr) {
            operands->has_operands = true;
            operands->many_operands = option->get_items_expected_max() > 1;
            operands->operand_name = option->get_name(true, false);
            operands->operands = value_of(option->get_option_text());
            // Without a telling option text, the positional's own name is tried, so one named
            // "FILE" still completes file names.
            if (operands->operands.kind == Value::nothing) operands->operands = value_of(operands->operand_name);
        }
    }
    return out;
}

Model model_of(const CLI::App& app) {
    Model model;
    model.program = app.get_name();
    model.options = options_of(app, nullptr);
    // The accept-all filter is needed: without a filter CLI11 returns the subcommands that were
    // parsed, not those that are defined.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        CommandModel command;
        command.name = sub->get_name();
        command.summary = summary_of(sub->get_description());
        command.options = options_of(*sub, &command);
        model.commands.push_back(std::move(command));
    }
    return model;
}

// Single-quoted for sh, bash and zsh.
std::string sh_quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            // A single-quoted shell string cannot contain a quote, so the string is closed, an
            // escaped quote added and the string reopened: don't becomes 'don'\''t'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Single-quoted for fish, where backslash and quote are escaped.
std::string fish_quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

std::vector<std::string> spellings(const OptionModel& option) {
    std::vector<std::string> out;
    for (const auto& s : option.shorts) out.push_back("-" + s);
    for (const auto& l : option.longs) out.push_back("--" + l);
    return out;
}

// The result is a complete shell command. For nothing it is the no-op ":", which leaves COMPREPLY
// empty.
std::string bash_action(const Value& value) {
    switch (value.kind) {
    case Value::files: return "_cellpost_files";
    case Value::directories: return "_cellpost_directories";
    case Value::choices: return "_cellpost_words " + sh_quoted(joined(value.words));
    case Value::nothing: break;
    }
    return ":";
}

// The generated function first finds the subcommand, then looks at the previous word for an option
// awaiting a value, and last at the current word for a flag or an operand.
std::string bash_script(const Model& model) {
    const std::string function = "_" + model.program;
    std::string top;
    for (const auto& option : model.options) top += (top.empty() ? "" : " ") + joined(spellings(option));
    for (const auto& command : model.commands) top += ' ' + command.name;

    std::string s;
    s += "# bash completion for " + model.program + "; made by `" + model.program + " completion bash`.\n";
    s += "# Load it with: source <(" + model.program + " completion bash)\n\n";
    // The helpers read cur from the calling function, where it is local; bash's dynamic scoping
    // makes it visible here.
    s += "_cellpost_words() { mapfile -t COMPREPLY < <(compgen -W \"$1\" -- \"$cur\"); }\n";
    // mapfile stores one line per entry, so names with spaces stay whole, and the filenames option
    // lets readline quote them and mark directories.
    s += "_cellpost_files() { compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- \"$cur\"); }\n";
    s += "_cellpost_directories() { compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -d -- "
         "\"$cur\"); }\n\n";
    s += function + "() {\n";
    s += "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} command= i\n";
    s += "    COMPREPLY=()\n";
    // Stops before the word being typed, so a half-typed subcommand is not taken for the chosen
    // one and still gets the top-level list.
    s += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
    s += "        case ${COMP_WORDS[i]} in\n";
    s += "        -*) ;;\n";
    s += "        *) command=${COMP_WORDS[i]}; break ;;\n";
    s += "        esac\n";
    s += "    done\n";
    s += "    case $command in\n";
    s += "    '') _cellpost_words " + sh_quoted(top) + " ;;\n";
    for (const auto& command : model.commands) {
        std::string flags;
        std::string values;
        for (const auto& option : command.options) {
            const auto names = spellings(option);
            flags += (flags.empty() ? "" : " ") + joined(names);
            if (!option.takes_value) continue;
            std::string pattern;
            for (const auto& name : names) pattern += (pattern.empty() ? "" : "|") + name;
            // For an option spelled -j and --jobs the pattern is "-j|--jobs)". The return keeps
            // the flag and operand case below from replacing the value's completions.
            values += "        " + pattern + ") " + bash_action(option.value) + "; return ;;\n";
        }
        s += "    " + sh_quoted(command.name) + ")\n";
        // The block is left out when no option of the subcommand takes a value.
        if (!values.empty()) s += "        case $prev in\n" + values + "        esac\n";
        s += "        case $cur in\n";
        s += "        -*) _cellpost_words " + sh_quoted(flags) + " ;;\n";
        s += "        *) " + (command.has_operands ? bash_action(command.operands) : std::string(":")) + " ;;\n";
        s += "        esac ;;\n";
    }
    s += "    esac\n";
    s += "}\n\n";
    s += "complete -F " + function + ' ' + model.program + '\n';
    return s;
}

// Text inside an _arguments description: brackets, colons and backslashes
// would end it early.
std::string zsh_description(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The space returned for nothing makes _arguments show the message without offering matches.
std::string zsh_action(const Value& value) {
    switch (value.kind) {
    case Value::files: return "_files";
    case Value::directories: return "_files -/";
    case Value::choices: return "(" + joined(value.words) + ")";
    case Value::nothing: break;
    }
    return " ";
}

// Several spellings give '(-j --jobs)'{-j,--jobs}'[...]': the braces expand to one spec per
// spelling, and the list in parentheses stops the others from being offered once one is used. The
// braces must stay outside the quotes to expand. Each line ends in a backslash, so the caller must
// write something after the last one.
std::string zsh_option_specs(const std::vector<OptionModel>& options, const std::string& indent) {
    std::string s;
    for (const auto& option : options) {
        const auto names = spellings(option);
        std::string spec;
        if (names.size() > 1) {
            spec = sh_quoted("(" + joined(names) + ")") + "{";
            for (std::size_t i = 0; i < names.size(); ++i) spec += (i == 0 ? "" : ",") + names[i];
            spec += "}";
        } else {
            spec = names.front();
        }
        std::string rest = "[" + zsh_description(option.summary) + "]";
        if (option.takes_value) rest += ":" + zsh_description(option.placeholder) + ":" + zsh_action(option.value);
        s += indent + spec + sh_quoted(rest) + " \\\n";
    }
    return s;
}

std::string zsh_script(const Model& model) {
    const std::string function = "_" + model.program;
    std::string s;
    s += "#compdef " + model.program + "\n";
    s += "# zsh completion for " + model.program + "; made by `" + model.program + " completion zsh`.\n";
    s += "# Save it as _" + model.program + " in a directory of $fpath, or load it with: source <(" + model.program +
         " completion zsh)\n\n";
    s += function + "() {\n";
    // _arguments -C changes curcontext and reports through state and line, so all three are local.
    s += "    local curcontext=$curcontext state line\n";
    s += "    _arguments -C \\\n";
    s += zsh_option_specs(model.options, "        ");
    s += "        '1: :->command' \\\n";
    // The double colon narrows words and CURRENT to the normal arguments, so the _arguments call
    // of a subcommand sees only its own part of the line.
    s += "        '*:: :->argument' && return\n";
    s += "    case $state in\n";
    s += "    command)\n";
    s += "        local -a commands\n";
    s += "        commands=(\n";
    for (const auto& command : model.commands) {
        // _describe splits name from description at the colon; summary_of has already cut the
        // summary before any colon of its own.
        s += "            " + sh_quoted(command.name + ":" + command.summary) + "\n";
    }
    s += "        )\n";
    s += "        _describe -t commands " + sh_quoted(model.program + " subcommand") + " commands ;;\n";
    s += "    argument)\n";
    // Gives each subcommand its own context for styles: ":complete:cellpost:" becomes
    // ":complete:cellpost-audit:" for audit.
    s += "        curcontext=${curcontext%:*:*}:" + model.program + "-$line[1]:\n";
    s += "        case $line[1] in\n";
    for (const auto& command : model.commands) {
        s += "        " + sh_quoted(command.name) + ")\n";
        s += "            _arguments \\\n";
        s += zsh_option_specs(command.options, "                ");
        if (command.has_operands) {
            // "*" repeats the spec for every operand, "1" limits it to the first, as in
            // '*:FILE:_files'.
            s += "                " +
                 sh_quoted(std::string(command.many_operands ? "*" : "1") + ":" +
                           zsh_description(command.operand_name) + ":" + zsh_action(command.operands)) +
                 " \\\n";
        }
        // The backslash before this line joins the ";;" to the _arguments command, which also
        // holds when there are no specs.
        s += "                ;;\n";
    }
    s += "        esac ;;\n";
    s += "    esac\n";
    s += "}\n\n";
    // When autoloaded from $fpath, the whole text runs as the function's first call and must go on
    // to complete; when sourced, it only registers the function.
    s += "if [ \"$funcstack[1]\" = " + sh_quoted(function) + " ]; then\n";
    s += "    " + function + " \"$@\"\n";
    s += "else\n";
    s += "    compdef " + function + ' ' + model.program + "\n";
    s += "fi\n";
    return s;
}

std::string fish_names(const OptionModel& option) {
    std::string out;
    for (const auto& s : option.shorts) out += " -s " + s;
    for (const auto& l : option.longs) out += " -l " + l;
    return out;
}

// Meant for something that takes a value: -r requires one, and -x also rules out file names. -F
// brings file names back despite the program-wide -f.
std::string fish_value(const Value& value) {
    switch (value.kind) {
    case Value::files: return " -r -F";
    case Value::directories: return " -x -a '(__fish_complete_directories)'";
    case Value::choices: return " -x -a " + fish_quoted(joined(value.words));
    case Value::nothing: break;
    }
    return " -x";
}

std::string fish_script(const Model& model) {
    const std::string c = "complete -c " + model.program;
    std::string s;
    s += "# fish completion for " + model.program + "; made by `" + model.program + " completion fish`.\n";
    s += "# Save it as ~/.config/fish/completions/" + model.program + ".fish\n\n";
    // Turns file completion off for the whole program; rules that want file names must ask for
    // them with -F.
    s += c + " -f\n";
    for (const auto& option : model.options) {
        s += c + " -n __fish_use_subcommand" + fish_names(option) + " -d " + fish_quoted(option.summary) + "\n";
    }
    for (const auto& command : model.commands) {
        s += c + " -n __fish_use_subcommand -a " + fish_quoted(command.name) + " -d " + fish_quoted(command.summary) +
             "\n";
    }
    for (const auto& command : model.commands) {
        const std::string when = " -n " + fish_quoted("__fish_seen_subcommand_from " + command.name);
        for (const auto& option : command.options) {
            // Flags get no value part, since -r or -x would make fish treat the next word as their
            // argument.
            s += c + when + fish_names(option) + (option.takes_value ? fish_value(option.value) : std::string()) +
                 " -d " + fish_quoted(option.summary) + "\n";
        }
        if (command.has_operands) {
            // File operands take a plain -F, because the -r in fish_value speaks of an option's
            // argument. Operands that complete to nothing need no rule, as -f already covers them.
            std::string operands = command.operands.kind == Value::files ? std::string(" -F") : fish_value(command.operands);
            if (command.operands.kind != Value::nothing) s += c + when + operands + "\n";
        }
    }
    return s;
}

}  // namespace

// An unknown shell gives an empty string, which the caller has to check for.
std::string completion_script(const CLI::App& app, std::string_view shell) {
    const Model model = model_of(app);
    if (shell == "bash") return bash_script(model);
    if (shell == "zsh") return zsh_script(model);
    if (shell == "fish") return fish_script(model);
    return {};
}

}  // namespace cellpost::cli
