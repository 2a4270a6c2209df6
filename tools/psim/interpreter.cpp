/*
 * Runs a parsed script tree as a simulated PowerShell host. run executes the top block, exec
 * handles statements, eval handles expressions, and run_pipeline passes each command's output
 * Array to the next command as its input. Variables live in a stack of scopes: lookups search from
 * the innermost scope outward, and assignments write the innermost one; with_scope pushes and pops
 * a scope around function bodies. A command name resolves to a script function, then a registered
 * cmdlet (which may need an imported module), then a registered native program. Break, continue,
 * return and exit travel as thrown signals, and caught errors are kept on a stack so that a bare
 * throw can rethrow the current one.
 */
#include "interpreter.h"

#include "dotnet.h"

#include <regex>

namespace pellary::psim {
namespace {

// Parameter names that invoke_command accepts for every registered cmdlet even when its spec does
// not list them; of these, only Confirm and Verbose are bound as switches.
constexpr std::string_view common_parameters[] = {"erroraction", "warningaction",
                                                  "informationaction", "confirm", "verbose"};

// Matches without regard to case, so "ErrorAction" and "ERRORACTION" both count as common.
bool is_common(std::string_view name) {
    for (const auto common : common_parameters) {
        if (iequals(common, name)) {
            return true;
        }
    }
    return false;
}

// The message for an unknown command. It is used both when a cmdlet's module has not been imported
// and when a module being imported needs another module that is not loaded.
std::string command_not_found(std::string_view name) {
    return "The term '" + std::string(name) +
           "' is not recognized as the name of a cmdlet, function, script file, or operable "
           "program. Check the spelling of the name, or if a path was included, verify that the "
           "path is correct and try again.";
}

// PowerShell 5.1 hands a native program one command line: each argument as it is, wrapped in
// double quotes when it holds a blank or a tab and is not quoted already; an empty argument is
// dropped. Embedded quotes and trailing backslashes are not escaped.
std::string native_command_line(const std::string& program, const std::vector<std::string>& args) {
    // The program is always quoted, even without blanks. Example: program C:\x.exe with the
    // arguments [a b], [] and ["c d"] gives "C:\x.exe" "a b" "c d". The empty argument vanishes
    // and the already quoted one is kept as it is.
    std::string line = "\"" + program + "\"";
    for (const std::string& arg : args) {
        if (arg.empty()) {
            continue;
        }
        const bool blank = arg.find_first_of(" \t") != std::string::npos;
        // An argument counts as quoted only when it has at least two characters and both starts
        // and ends with a double quote; a lone quote character does not count.
        const bool quoted = arg.size() >= 2 && arg.front() == '"' && arg.back() == '"';
        line += ' ';
        // Example: the argument say "hi" there holds blanks but is not quoted at both ends, so it
        // is wrapped whole. parse_command_line then reads the quotes as grouping and gives the
        // program say hi there.
        line += blank && !quoted ? "\"" + arg + "\"" : arg;
    }
    return line;
}

// The arguments a program finds in its command line (CommandLineToArgvW's rules after the
// program name): blanks separate, quotes group, 2n backslashes before a quote give n and
// open or close, 2n+1 give n and a literal quote.
std::vector<std::string> parse_command_line(std::string_view line) {
    // The program name is skipped first, because a native program receives only the arguments that
    // follow it.
    std::size_t i = 0;
    // The program name: quoted or up to the first blank, without escapes.
    if (i < line.size() && line[i] == '"') {
        // A quoted name runs to the next quote. If there is no closing quote, the whole line is
        // the name and no arguments follow.
        i = line.find('"', 1);
        i = i == std::string_view::npos ? line.size() : i + 1;
    } else {
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            ++i;
        }
    }
    std::vector<std::string> args;
    while (true) {
        // Blanks between arguments are skipped. Trailing blanks therefore produce no empty
        // argument, because the end check below returns first.
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        if (i >= line.size()) {
            return args;
        }
        std::string arg;
        // in_quotes decides whether a blank belongs to the current argument. It restarts as false
        // for each argument, and an unclosed quote makes the argument run to the end of the line.
        bool in_quotes = false;
        while (i < line.size() && (in_quotes || (line[i] != ' ' && line[i] != '\t'))) {
            // A run of backslashes is counted first, because its meaning depends on whether a
            // quote follows it.
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                // Example: three backslashes and a quote give one backslash and a literal quote;
                // two backslashes and a quote give one backslash and open or close the quoting.
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    arg.push_back('"');
                } else if (in_quotes && i + 1 < line.size() && line[i + 1] == '"') {
                    arg.push_back('"');
                    ++i;
                } else {
                    in_quotes = !in_quotes;
                }
                ++i;
            } else {
                arg.append(backslashes, '\\');
                // The character after the backslashes is taken only if it belongs to the argument.
                // An unquoted blank ends the argument and is left for the separator loop, and at
                // the end of the line there is no character to take.
                if (i < line.size() && (in_quotes || (line[i] != ' ' && line[i] != '\t'))) {
                    arg.push_back(line[i]);
                    ++i;
                }
            }
        }
        // The argument is pushed even when it is empty. A quoted "" on the line therefore reaches
        // the program as an empty string, although native_command_line already drops empty values.
        args.push_back(arg);
    }
}

} // namespace

// invoke_command stores parameter keys in lower case, so lookups lower the queried name and the
// case of the query does not matter.
bool CommandCall::has(std::string_view parameter) const {
    return args.contains(lower(parameter));
}

// An absent parameter gives a null Value, so a caller that must tell absent from an explicit $null
// uses has.
Value CommandCall::arg(std::string_view parameter) const {
    const auto found = args.find(lower(parameter));
    return found == args.end() ? Value() : found->second;
}

// An empty text ends the command with PowerShell's binding validation error for null or empty
// arguments. The text is returned only when it is not empty.
std::string CommandCall::required_text(std::string_view parameter) const {
    const std::string text = to_text(arg(parameter));
    if (text.empty()) {
        ScriptError error{"Cannot validate argument on parameter '" + std::string(parameter) +
                              "'. The argument is null or empty. Provide an argument that is "
                              "not null or empty, and then try the command again.",
                          -2146233087,
                          "System.Management.Automation.ParameterBindingValidationException"};
        throw error;
    }
    return text;
}

// A switch is on only when it is given and true. A bare -Force is bound to true by invoke_command,
// while -Force:$false stays off.
bool CommandCall::switch_on(std::string_view parameter) const {
    return has(parameter) && is_true(arg(parameter));
}

// Starts with one global scope. with_scope only pops the scopes it pushes, so this one stays, and
// ErrorActionPreference is set here so that invoke_command can always read it.
Interpreter::Interpreter(Console& console, std::map<std::string, std::string> environment)
    : console_(console), environment_(std::move(environment)) {
    scopes_.emplace_back();
    set_variable("ErrorActionPreference", Value("Continue"));
    set_variable("PSModuleAutoloadingPreference", Value("All"));
}

// Keys are lower-cased so that lookups ignore case; registering the same name again replaces the
// earlier spec.
void Interpreter::add_command(std::string name, CommandSpec spec) {
    commands_[lower(name)] = std::move(spec);
}

// needs lists the modules that must already be imported when this one is imported; import_module
// checks them in that order.
void Interpreter::add_module(std::string name, std::vector<std::string> needs) {
    modules_[lower(name)] = std::move(needs);
}

void Interpreter::add_native(std::string path, NativeProgram program) {
    natives_[lower(path)] = std::move(program);
}

// find_static lowers the method name but not the type. A method is therefore found only if it was
// registered in lower case, under the exact type text the caller passes.
void Interpreter::add_static(std::string type, std::string method, StaticMethod call) {
    statics_[type + "::" + method] = std::move(call);
}

const StaticMethod* Interpreter::find_static(std::string_view type, std::string_view method) const {
    const auto found = statics_.find(std::string(type) + "::" + lower(method));
    return found == statics_.end() ? nullptr : &found->second;
}

// Environment names are compared without regard to case. If two keys differ only in case, the
// first one in map order wins.
std::optional<std::string> Interpreter::environment(std::string_view name) const {
    for (const auto& [key, value] : environment_) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::string Interpreter::module_folder() const {
    // Example: with SystemRoot set to C:\Windows this gives
    // C:\Windows\System32\WindowsPowerShell\v1.0\Modules. Without SystemRoot the path starts with
    // the backslash.
    return environment("SystemRoot").value_or("") + "\\System32\\WindowsPowerShell\\v1.0\\Modules";
}

Value Interpreter::variable(std::string_view name) const {
    const std::string key = lower(name);
    // $true, $false and $null are constants and are never stored, which is why set_variable
    // refuses to assign them.
    if (key == "true") {
        return Value(true);
    }
    if (key == "false") {
        return Value(false);
    }
    if (key == "null") {
        return {};
    }
    // $env:NAME reads the environment map, with the name after the prefix compared without regard
    // to case. Every other name that holds a colon, such as a scope prefix, stops the simulation.
    if (key.starts_with("env:")) {
        const auto value = environment(name.substr(4));
        return value ? Value(*value) : Value();
    }
    if (key.find(':') != std::string::npos) {
        unsupported("the scoped variable $" + std::string(name));
    }
    // The innermost scope wins, so a function's parameter hides a global of the same name. An
    // unknown variable gives null.
    for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
        const auto found = scope->find(key);
        if (found != scope->end()) {
            return found->second;
        }
    }
    return {};
}

void Interpreter::set_variable(std::string_view name, Value value) {
    const std::string key = lower(name);
    if (key == "true" || key == "false" || key == "null" || key.find(':') != std::string::npos) {
        unsupported("an assignment to $" + std::string(name));
    }
    // Assignments always go to the innermost scope. An assignment inside a function body therefore
    // creates a local and leaves an outer variable unchanged.
    scopes_.back()[key] = std::move(value);
}

void Interpreter::with_scope(const std::function<void()>& body) {
    scopes_.emplace_back();
    // The scope is popped on every exit, including signals and errors, so scopes_ stays balanced
    // while break, return or an error unwinds.
    try {
        body();
    } catch (...) {
        scopes_.pop_back();
        throw;
    }
    scopes_.pop_back();
}

bool Interpreter::imported(std::string_view module) const {
    return imported_.contains(lower(module));
}

void Interpreter::import_module(const std::string& path) {
    const std::string folder = module_folder() + "\\";
    // The module name is everything after the module folder and its backslash. Example:
    // ...\v1.0\Modules\NetTCPIP becomes "nettcpip". A path outside the folder, or one that adds a
    // file name, gives an empty or unknown name and so the not-found error.
    const std::string name =
        path.size() > folder.size() && iequals(path.substr(0, folder.size()), folder)
            ? lower(path.substr(folder.size()))
            : std::string();
    const auto module = modules_.find(name);
    if (name.empty() || module == modules_.end()) {
        ScriptError error{"The specified module '" + path +
                              "' was not loaded because no valid module file was found in any "
                              "module directory.",
                          -2146233079, "System.IO.FileNotFoundException"};
        throw error;
    }
    // A module that calls another module's commands while it loads needs that module first.
    for (const std::string& needed : module->second) {
        if (!imported(needed)) {
            ScriptError error{command_not_found(needed), -2146233087,
                              "System.Management.Automation.CommandNotFoundException"};
            throw error;
        }
    }
    // The module is recorded only after every needed module has passed. A failed import leaves
    // nothing recorded.
    imported_.insert(name);
}

int Interpreter::run(const Node& script) {
    // Output is gathered and written to the host only when the script ends normally, so output
    // still pending when an exit or an uncaught error stops the script is never written.
    Array out;
    try {
        exec_block(script, out);
    } catch (const ExitSignal& exit) {
        return exit.code;
    } catch (const ScriptError& error) {
        // An error nothing caught: PowerShell prints it and the script ends with exit code 1.
        std::fprintf(stderr, "%s\r\n", error.message.c_str());
        // The error is printed to stderr with a CR LF ending, and the pending output in out is
        // dropped.
        return 1;
    } catch (const BreakSignal&) {
        // A break, continue or return that reaches the top level ends the script with exit code 0.
        return 0;
    } catch (const ContinueSignal&) {
        return 0;
    } catch (const ReturnSignal&) {
        return 0;
    }
    for (const Value& item : out) {
        console_.write_host(to_text(item));
    }
    return 0;
}

void Interpreter::exec_block(const Node& block, Array& out) {
    for (const auto& statement : block.children) {
        exec(*statement, out);
    }
}

void Interpreter::exec(const Node& statement, Array& out) {
    switch (statement.kind) {
    case NodeKind::Pipeline: {
        // A pipeline's items become the statement's output, which the caller either collects or
        // writes at the end of run.
        Array items = run_pipeline(statement);
        out.insert(out.end(), items.begin(), items.end());
        return;
    }
    case NodeKind::Assign:
        // statement.text holds the operator, such as = or +=, and assign uses it to tell the two
        // apart. An assignment emits nothing.
        assign(*statement.children[0], pipeline_value(*statement.children[1]), statement.text);
        return;
    case NodeKind::If:
        // Children come in condition and block pairs, followed by an optional else block. Example:
        // if/elseif/else has five children: pairs (0,1) and (2,3) are tested in turn, and the odd
        // count makes child 4 the else.
        for (std::size_t i = 0; i + 1 < statement.children.size(); i += 2) {
            if (condition(*statement.children[i])) {
                exec_block(*statement.children[i + 1], out);
                return;
            }
        }
        if (statement.children.size() % 2 == 1) {
            exec_block(*statement.children.back(), out);
        }
        return;
    case NodeKind::Foreach: {
        // The collection is enumerated once before the loop, so the body cannot change what is
        // iterated. The loop variable is set in the current scope and keeps its last value
        // afterwards.
        const Array items = enumerate(pipeline_value(*statement.children[0]));
        for (const Value& item : items) {
            set_variable(statement.name, item);
            // Break and continue are caught for each item, so they affect only this loop and never
            // an outer one.
            try {
                exec_block(*statement.children[1], out);
            } catch (const BreakSignal&) {
                break;
            } catch (const ContinueSignal&) {
                continue;
            }
        }
        return;
    }
    case NodeKind::While:
    case NodeKind::DoUntil:
    case NodeKind::DoWhile: {
        // A while loop keeps its test at child 0 and tests it first. Do loops keep their body at
        // child 0 and run it at least once.
        const bool test_first = statement.kind == NodeKind::While;
        const Node& body = *statement.children[test_first ? 1 : 0];
        const Node& test = *statement.children[test_first ? 0 : 1];
        while (true) {
            if (test_first && !condition(test)) {
                return;
            }
            try {
                exec_block(body, out);
            } catch (const BreakSignal&) {
                return;
            } catch (const ContinueSignal&) {
            }
            // do-until stops once the test is true, and do-while stops once it is false.
            if (statement.kind == NodeKind::DoUntil && condition(test)) {
                return;
            }
            if (statement.kind == NodeKind::DoWhile && !condition(test)) {
                return;
            }
        }
    }
    case NodeKind::Break:
        throw BreakSignal{};
    case NodeKind::Continue:
        throw ContinueSignal{};
    case NodeKind::Return:
        // A return with a value emits its pipeline before the signal unwinds. invoke_function
        // catches the signal and keeps what was emitted.
        if (!statement.children.empty()) {
            Array items = run_pipeline(*statement.children[0]);
            out.insert(out.end(), items.begin(), items.end());
        }
        throw ReturnSignal{};
    case NodeKind::Exit: {
        // An exit without a value gives code 0. A value is converted to an integer and then
        // narrowed to int.
        int code = 0;
        if (!statement.children.empty()) {
            code = static_cast<int>(to_integer(pipeline_value(*statement.children[0])));
        }
        throw ExitSignal{code};
    }
    case NodeKind::Throw: {
        // A bare throw rethrows the error of the innermost catch block that is running. Outside
        // any catch block it raises ScriptHalted.
        if (statement.children.empty()) {
            if (caught_.empty()) {
                script_error("ScriptHalted");
            }
            throw caught_.back();
        }
        const Value thrown = pipeline_value(*statement.children[0]);
        // Throwing $_ from a catch block rethrows the original error with its code and type. Any
        // other value becomes an error whose message is the value's text.
        if (const auto* record = dynamic_cast<const ErrorRecordObject*>(thrown.object())) {
            throw record->error();
        }
        script_error(to_text(thrown));
    }
    case NodeKind::Try: {
        const auto run_finally = [&] {
            if (statement.finally_block) {
                exec_block(*statement.finally_block, out);
            }
        };
        // The inner try handles script errors with the catch block. The outer one runs finally for
        // anything else that leaves the try or catch, including signals and errors thrown by the
        // catch block, and then rethrows it. Unsupported passes through without running finally.
        try {
            try {
                exec_block(*statement.children[0], out);
            } catch (const ScriptError& error) {
                // Without a catch block the error goes to the outer handler, which runs finally
                // and rethrows it.
                if (!statement.catch_block) {
                    throw;
                }
                // The error is pushed for a bare throw, and $_ is replaced with its record. Both
                // are restored on every exit path, so nested handlers each see their own $_.
                caught_.push_back(error);
                const Value saved = variable("_");
                set_variable("_", error_record(error));
                try {
                    exec_block(*statement.catch_block, out);
                } catch (...) {
                    caught_.pop_back();
                    set_variable("_", saved);
                    throw;
                }
                caught_.pop_back();
                set_variable("_", saved);
            }
        } catch (const Unsupported&) {
            throw;
        } catch (...) {
            run_finally();
            throw;
        }
        run_finally();
        return;
    }
    case NodeKind::Function:
        // Only a pointer to the definition node is kept, so the script tree must outlive every
        // later call. A function exists only once its definition has run, so calling it earlier
        // stops the simulation as an unknown command.
        functions_[lower(statement.name)] = &statement;
        return;
    default:
        unsupported("a statement of this kind at line " + std::to_string(statement.line));
    }
}

bool Interpreter::condition(const Node& pipeline) {
    return is_true(pipeline_value(pipeline));
}

Value Interpreter::pipeline_value(const Node& statement) {
    if (statement.kind == NodeKind::If) {
        Array out;
        exec(statement, out);
        // An if statement used as a value gives its collected output, passed through unwrap.
        return unwrap(std::move(out));
    }
    if (statement.kind == NodeKind::Assign) {
        Array out;
        exec(statement, out);
        // An assignment used as a value performs the assignment, then reads back the variable
        // named by the target's text.
        return variable(statement.children[0]->text);
    }
    if (statement.kind == NodeKind::Pipeline && statement.children.size() == 1 &&
        statement.children[0]->kind != NodeKind::Command) {
        // A lone expression is evaluated directly and not enumerated, so an array value reaches
        // the caller as one value.
        return eval(*statement.children[0]);
    }
    if (statement.kind != NodeKind::Pipeline) {
        unsupported("a statement used as a value at line " + std::to_string(statement.line));
    }
    return unwrap(run_pipeline(statement));
}

Array Interpreter::run_pipeline(const Node& pipeline) {
    // An assignment at a pipeline's place runs as a statement, and its output is returned
    // unchanged.
    if (pipeline.kind == NodeKind::Assign) {
        Array out;
        exec(pipeline, out);
        return out;
    }
    Array items;
    bool first = true;
    // Each command receives the previous stage's items as input. Only a leading expression may
    // feed the pipeline; it is enumerated first, so 1,2 | Cmd gives Cmd the two items 1 and 2.
    for (const auto& element : pipeline.children) {
        if (element->kind == NodeKind::Command) {
            items = invoke_command(*element, std::move(items));
        } else if (first) {
            items = enumerate(eval(*element));
        } else {
            unsupported("an expression inside a pipeline");
        }
        first = false;
    }
    return items;
}

Array Interpreter::invoke(const ScriptBlock& block, const Value& dollar_under) {
    // $_ is set in the current innermost scope and no scope is pushed, so assignments made by the
    // block land in the caller's scope. The earlier $_ is restored on every exit.
    const Value saved = variable("_");
    set_variable("_", dollar_under);
    Array out;
    try {
        exec_block(*block.body, out);
    } catch (...) {
        set_variable("_", saved);
        throw;
    }
    set_variable("_", saved);
    return out;
}

Value Interpreter::error_record(const ScriptError& error) {
    return Value(std::static_pointer_cast<Object>(std::make_shared<ErrorRecordObject>(error)));
}

// Arguments start at the given child. For a member call, child 0 is the target, so callers pass 1;
// for a static call they pass 0.
std::vector<Value> Interpreter::call_args(const Node& node, std::size_t first) {
    std::vector<Value> args;
    for (std::size_t i = first; i < node.children.size(); ++i) {
        args.push_back(eval(*node.children[i]));
    }
    return args;
}

Array Interpreter::invoke_command(const Node& command, Array input) {
    // A command with children is a call with the & operator: its first child must evaluate to a
    // program path, which is then run as a registered native program.
    if (!command.children.empty()) {
        const Value target = eval(*command.children[0]);
        if (!target.is<std::string>()) {
            unsupported("& with something that is not a program path");
        }
        if (!input.empty()) {
            unsupported("pipeline input to a native program");
        }
        return invoke_native(to_text(target), command);
    }
    const std::string key = lower(command.name);
    // Script functions are looked up before registered cmdlets, so a function hides a cmdlet of
    // the same name.
    if (const auto function = functions_.find(key); function != functions_.end()) {
        if (!input.empty()) {
            unsupported("pipeline input to the function " + command.name);
        }
        return invoke_function(*function->second, command);
    }
    const auto found = commands_.find(key);
    if (found == commands_.end()) {
        // A native program can also be called by its registered path written as the bare command
        // name.
        if (natives_.contains(key)) {
            return invoke_native(command.name, command);
        }
        unsupported("the command " + command.name);
    }
    const CommandSpec& spec = found->second;
    // A cmdlet whose module has not been imported fails as an unknown command; no module is loaded
    // automatically here.
    if (!spec.module.empty() && !imported(spec.module)) {
        ScriptError error{command_not_found(command.name), -2146233087,
                          "System.Management.Automation.CommandNotFoundException"};
        throw error;
    }
    if (!input.empty() && !spec.takes_input) {
        unsupported("pipeline input to " + command.name);
    }

    // The members are, in order, the interpreter, the command name, the bound arguments, the
    // pipeline input and the output that the cmdlet fills.
    CommandCall call{*this, command.name, {}, std::move(input), {}};
    // Each positional argument goes to the parameter whose position equals the number of
    // positional arguments bound so far and that is not yet bound. Example: with Path at 0 and
    // Filter at 1, Cmd a b binds a to Path and b to Filter. If Path was already given by name, a
    // finds no target.
    int position = 0;
    for (std::size_t i = 0; i < command.args.size(); ++i) {
        const CommandArg& arg = command.args[i];
        if (arg.splat) {
            unsupported("splatting into " + command.name);
        }
        if (arg.parameter.empty()) {
            const ParamSpec* target = nullptr;
            for (const ParamSpec& param : spec.params) {
                if (param.position == position && !call.has(param.name)) {
                    target = &param;
                }
            }
            if (target == nullptr) {
                unsupported("a positional argument of " + command.name);
            }
            call.args[lower(target->name)] = eval(*arg.value);
            ++position;
            continue;
        }
        const ParamSpec* target = nullptr;
        // A named parameter must match the whole name, ignoring case; abbreviations are not
        // accepted. If the spec lists the same name twice, the last entry wins.
        for (const ParamSpec& param : spec.params) {
            if (iequals(param.name, arg.parameter)) {
                target = &param;
            }
        }
        const bool common = target == nullptr && is_common(arg.parameter);
        if (target == nullptr && !common) {
            unsupported("the parameter -" + arg.parameter + " of " + command.name);
        }
        const bool is_switch =
            common ? iequals(arg.parameter, "Confirm") || iequals(arg.parameter, "Verbose")
                   : target->is_switch;
        // A bare switch binds true and -Name:value binds the value whatever the parameter's kind.
        // Any other parameter consumes the next argument and skips it, so -Path C:\x binds C:\x.
        Value value(true);
        if (arg.colon) {
            value = eval(*arg.value);
        } else if (!is_switch) {
            // The value is missing when the parameter is the last argument or is followed by
            // another parameter or a splat.
            if (i + 1 >= command.args.size() || !command.args[i + 1].parameter.empty() ||
                command.args[i + 1].splat) {
                ScriptError error{"Missing an argument for parameter '" + arg.parameter +
                                      "'. Specify a parameter of type 'System.String' and try "
                                      "again.",
                                  -2146233087,
                                  "System.Management.Automation.ParameterBindingException"};
                throw error;
            }
            value = eval(*command.args[++i].value);
        }
        // A common parameter is stored under the spelling it was given, lowered, so ErrorAction
        // becomes "erroraction".
        call.args[lower(common ? arg.parameter : target->name)] = value;
    }

    // -ErrorAction overrides the preference variable. Known values are brought to their standard
    // spelling, so "stop" becomes "Stop", and anything else stops the simulation.
    std::string action = to_text(variable("ErrorActionPreference"));
    if (call.has("ErrorAction")) {
        action = to_text(call.arg("ErrorAction"));
    }
    for (const char* known : {"Stop", "Continue", "SilentlyContinue", "Ignore"}) {
        if (iequals(action, known)) {
            action = known;
        }
    }
    if (action != "Stop" && action != "Continue" && action != "SilentlyContinue" &&
        action != "Ignore") {
        unsupported("the error action " + action);
    }
    try {
        spec.run(call);
    } catch (ScriptError& error) {
        // Errors not marked as coming from the cmdlet, and every error under Stop, propagate. The
        // mark is cleared first, so a handler further up does not treat the error as its own
        // non-terminating error.
        if (!error.from_cmdlet || action == "Stop") {
            error.from_cmdlet = false;
            throw;
        }
        // Continue prints "Name : message" to stderr, while SilentlyContinue and Ignore drop the
        // error. In each case the output produced before the error is still returned.
        if (action == "Continue") {
            std::fprintf(stderr, "%s : %s\r\n", command.name.c_str(), error.message.c_str());
        }
    }
    return std::move(call.output);
}

Array Interpreter::invoke_function(const Node& function, const Node& command) {
    // All arguments are evaluated and bound before the function's scope is pushed, so they see the
    // caller's variables.
    std::vector<std::pair<std::string, Value>> bound;
    std::size_t position = 0;
    for (std::size_t i = 0; i < command.args.size(); ++i) {
        const CommandArg& arg = command.args[i];
        if (arg.splat) {
            unsupported("splatting into " + command.name);
        }
        const Param* target = nullptr;
        Value value;
        if (arg.parameter.empty()) {
            if (position >= function.params.size()) {
                unsupported("more arguments than parameters for " + command.name);
            }
            // Positional arguments fill the parameters in declaration order; an argument beyond
            // the last parameter stops the simulation.
            target = &function.params[position++];
            value = eval(*arg.value);
        } else {
            for (const Param& param : function.params) {
                if (iequals(param.name, arg.parameter)) {
                    target = &param;
                }
            }
            if (target == nullptr) {
                unsupported("the parameter -" + arg.parameter + " of " + command.name);
            }
            if (arg.colon) {
                value = eval(*arg.value);
            } else if (i + 1 < command.args.size() && command.args[i + 1].parameter.empty()) {
                value = eval(*command.args[++i].value);
            } else {
                unsupported("a switch parameter of a function");
            }
        }
        bound.emplace_back(target->name, value);
    }
    Array out;
    with_scope([&] {
        for (const Param& param : function.params) {
            Value value;
            // A parameter that was not given stays null. One that was given twice keeps the later
            // value.
            for (const auto& [name, given] : bound) {
                if (iequals(name, param.name)) {
                    value = given;
                }
            }
            if (!param.type.empty()) {
                // A typed parameter is cast even when it was not given, so the cast also decides
                // what a missing argument becomes.
                value = cast_to(param.type, value);
            }
            set_variable(param.name, value);
        }
        try {
            // A return ends the body early; the output emitted up to that point, including a
            // returned value, is kept.
            exec_block(*function.children[0], out);
        } catch (const ReturnSignal&) {
        }
    });
    return out;
}

Array Interpreter::invoke_native(const std::string& path, const Node& command) {
    const auto found = natives_.find(lower(path));
    if (found == natives_.end()) {
        unsupported("the program " + path);
    }
    std::vector<std::string> args;
    for (const CommandArg& arg : command.args) {
        // Each named argument becomes the text -Name, or -Name:value with a colon. A value written
        // after it arrives as the next positional argument.
        if (!arg.parameter.empty()) {
            // A native program gets "-Name" (and ":value") as text.
            std::string text = "-" + arg.parameter;
            if (arg.colon) {
                text += ":" + to_text(eval(*arg.value));
            }
            args.push_back(text);
            continue;
        }
        // Every value is enumerated, so an array argument becomes several program arguments, each
        // as its text.
        for (const Value& item : enumerate(eval(*arg.value))) {
            args.push_back(to_text(item));
        }
    }
    // The arguments are joined into one command line and parsed back, so the program sees them as
    // a real program would, including the quoting rules of both steps.
    const std::string line = native_command_line(path, args);
    const NativeResult result = found->second(*this, parse_command_line(line));
    // $LASTEXITCODE is set in the innermost scope, and each line of the program's output becomes
    // one string item.
    set_variable("LASTEXITCODE", Value(static_cast<std::int64_t>(result.exit_code)));
    Array out;
    for (const std::string& text : result.output) {
        out.emplace_back(text);
    }
    return out;
}

void Interpreter::assign(const Node& target, Value value, const std::string& op) {
    // += combines the current value with the new one before storing. An array gets the enumerated
    // new items appended, a string gets the text appended, and a number or an unset variable is
    // added as a number, as a double when either side is a double and as an integer otherwise.
    if (op == "+=") {
        Node sum(NodeKind::Binary, target.line);
        // Evaluated directly: the current value plus the new one.
        const Value current = eval(target);
        if (const Array* items = current.array()) {
            Array joined = *items;
            for (const Value& item : enumerate(value)) {
                joined.push_back(item);
            }
            value = make_array(std::move(joined));
        } else if (current.is<std::string>()) {
            value = Value(to_text(current) + to_text(value));
        } else if (is_number(current) || current.is_null()) {
            value = current.is<double>() || value.is<double>()
                        ? Value(to_double(current) + to_double(value))
                        : Value(to_integer(current) + to_integer(value));
        } else {
            unsupported("+= on this value");
        }
    }
    switch (target.kind) {
    case NodeKind::Variable:
        set_variable(target.text, std::move(value));
        return;
    case NodeKind::Member: {
        const Value owner = eval(*target.children[0]);
        // A hashtable gets the key set, an object gets set_property, and any other owner,
        // including null, fails with PowerShell's property error.
        if (Hashtable* table = owner.hashtable()) {
            table->set(target.name, std::move(value));
        } else if (Object* object = owner.object()) {
            object->set_property(target.name, std::move(value));
        } else {
            script_error("The property '" + target.name +
                         "' cannot be found on this object. Verify that the property exists and "
                         "can be set.");
        }
        return;
    }
    case NodeKind::Index: {
        const Value owner = eval(*target.children[0]);
        const Value index = eval(*target.children[1]);
        // Hashtable keys are the index's text. An array accepts only an existing position, so a
        // negative index fails here although reading with one counts from the end.
        if (Hashtable* table = owner.hashtable()) {
            table->set(to_text(index), std::move(value));
        } else if (Array* items = owner.array()) {
            const std::int64_t at = to_integer(index);
            if (at < 0 || at >= static_cast<std::int64_t>(items->size())) {
                script_error("Index was outside the bounds of the array.");
            }
            (*items)[static_cast<std::size_t>(at)] = std::move(value);
        } else {
            unsupported("an index assignment to this value");
        }
        return;
    }
    case NodeKind::StaticMember:
        // [Type]::Name = value is passed to set_static_member with the type text and member name.
        set_static_member(*this, target.text, target.name, value);
        return;
    default:
        unsupported("an assignment to this target");
    }
}

Value Interpreter::member(const Value& target, const std::string& name, int line) {
    // A member of null is null and raises no error.
    if (target.is_null()) {
        return {};
    }
    if (Hashtable* table = target.hashtable()) {
        // A stored key is looked up before Count, so a key named Count hides the number of
        // entries. A missing key gives null.
        if (Value* found = table->find(name)) {
            return *found;
        }
        if (iequals(name, "Count")) {
            return Value(static_cast<std::int64_t>(table->entries.size()));
        }
        return {};
    }
    if (const Array* items = target.array()) {
        // Count and Length give the item count. Any other name collects that member from each item
        // and flattens it, so an array of objects with a Name gives all their names.
        if (iequals(name, "Count") || iequals(name, "Length")) {
            return Value(static_cast<std::int64_t>(items->size()));
        }
        // Member enumeration: the member of each item.
        Array values;
        for (const Value& item : *items) {
            for (const Value& value : enumerate(member(item, name, line))) {
                values.push_back(value);
            }
        }
        return unwrap(std::move(values));
    }
    if (const auto* text = target.get<std::string>()) {
        if (iequals(name, "Length")) {
            // A string's Length counts the units of its UTF-16 form, as .NET does, not UTF-8
            // bytes.
            return Value(static_cast<std::int64_t>(utf16_of(*text).size()));
        }
    }
    if (const Object* object = target.object()) {
        if (auto value = object->property(name)) {
            return *value;
        }
        unsupported("the property " + name + " of " + object->type_name() + " at line " +
                    std::to_string(line));
    }
    // Any other single value reports a Count and Length of 1.
    if (iequals(name, "Count") || iequals(name, "Length")) {
        return Value(static_cast<std::int64_t>(1));
    }
    unsupported("the property " + name + " of a " +
                std::string(target.is<std::string>() ? "string" : "value") + " at line " +
                std::to_string(line));
}

Value Interpreter::call_method(Value target, const std::string& name, std::vector<Value>& args) {
    if (target.is_null()) {
        // Calling a method on null raises PowerShell's null-valued expression error. Objects
        // dispatch to their own call, and every other value goes to value_method.
        script_error("You cannot call a method on a null-valued expression.", -2146233087);
    }
    if (Object* object = target.object()) {
        return object->call(*this, name, args);
    }
    return value_method(target, name, args);
}

Value Interpreter::eval(const Node& node) {
    switch (node.kind) {
    case NodeKind::Literal:
        return node.literal;
    case NodeKind::ExpandString: {
        std::string text;
        for (const auto& piece : node.children) {
            // An expandable string joins the text of each piece, whether literal text or an
            // embedded variable or subexpression.
            text += to_text(eval(*piece));
        }
        return Value(text);
    }
    case NodeKind::Variable:
        return variable(node.text);
    case NodeKind::ArrayLiteral: {
        Array items;
        for (const auto& child : node.children) {
            items.push_back(eval(*child));
        }
        return make_array(std::move(items));
    }
    // @() always gives an array, even for one item or none, while $() passes its output through
    // unwrap.
    case NodeKind::ArraySubExpr: {
        Array out;
        exec_block(*node.children[0], out);
        return make_array(std::move(out));
    }
    case NodeKind::SubExpr: {
        Array out;
        exec_block(*node.children[0], out);
        return unwrap(std::move(out));
    }
    case NodeKind::Paren:
        return pipeline_value(*node.children[0]);
    case NodeKind::HashLiteral: {
        auto table = std::make_shared<Hashtable>();
        for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
            const std::string key = to_text(eval(*node.children[i]));
            // A key repeated in a hash literal is an error; duplicates are judged by the key's
            // text as Hashtable::find compares it. Values go through pipeline_value so that
            // statements can serve as values.
            if (table->find(key) != nullptr) {
                script_error("Duplicate keys '" + key + "' are not allowed in hash literals.");
            }
            table->set(key, pipeline_value(*node.children[i + 1]));
        }
        return Value(table);
    }
    case NodeKind::ScriptBlockLiteral:
        return Value(ScriptBlock{node.children[0].get()});
    case NodeKind::TypeLiteral:
        return type_value(node.text);
    case NodeKind::Cast:
        return cast_to(node.text, eval(*node.children[0]));
    case NodeKind::StaticMember: {
        if (node.is_call) {
            std::vector<Value> args = call_args(node, 0);
            return static_call(*this, node.text, node.name, args);
        }
        return static_member(*this, node.text, node.name);
    }
    case NodeKind::Member: {
        const Value target = eval(*node.children[0]);
        if (node.is_call) {
            std::vector<Value> args = call_args(node, 1);
            return call_method(target, node.name, args);
        }
        return member(target, node.name, node.line);
    }
    case NodeKind::Index: {
        const Value target = eval(*node.children[0]);
        const Value index = eval(*node.children[1]);
        // Indexing null is an error, while a missing hashtable key gives null.
        if (target.is_null()) {
            script_error("Cannot index into a null array.");
        }
        if (Hashtable* table = target.hashtable()) {
            const Value* found = table->find(to_text(index));
            return found ? *found : Value();
        }
        if (const Array* items = target.array()) {
            // A negative array index counts from the end, so index -1 of three items becomes 2.
            // Indexes that are still out of range give null.
            std::int64_t at = to_integer(index);
            if (at < 0) {
                at += static_cast<std::int64_t>(items->size());
            }
            if (at < 0 || at >= static_cast<std::int64_t>(items->size())) {
                return {};
            }
            return (*items)[static_cast<std::size_t>(at)];
        }
        if (const auto* text = target.get<std::string>()) {
            // A string index gives one UTF-16 unit as a Char. Negative and out-of-range indexes
            // give null and do not count from the end.
            const std::u16string units = utf16_of(*text);
            const std::int64_t at = to_integer(index);
            if (at < 0 || at >= static_cast<std::int64_t>(units.size())) {
                return {};
            }
            return Value(Char{units[static_cast<std::size_t>(at)]});
        }
        // Any other single value indexed by 0 is itself.
        if (to_integer(index) == 0 && !target.is<Enum>()) {
            // Enums are excluded from this rule and stop the simulation instead.
            return target;
        }
        unsupported("an index into this value at line " + std::to_string(node.line));
    }
    case NodeKind::Unary: {
        const Value operand = eval(*node.children[0]);
        // A not gives the negated truth value. Any other unary operator is negation, which keeps a
        // double a double and turns everything else into an integer.
        if (node.text == "not") {
            return Value(!is_true(operand));
        }
        if (operand.is<double>()) {
            return Value(-to_double(operand));
        }
        return Value(-to_integer(operand));
    }
    case NodeKind::Binary:
        return eval_binary(node);
    default:
        unsupported("an expression of this kind at line " + std::to_string(node.line));
    }
}

Value Interpreter::eval_binary(const Node& node) {
    const std::string& op = node.text;
    // -and and -or evaluate the right side only when the left side does not decide the result. The
    // result is always a bool.
    if (op == "and" || op == "or") {
        const bool left = is_true(eval(*node.children[0]));
        if (op == "and" ? !left : left) {
            return Value(left);
        }
        return Value(is_true(eval(*node.children[1])));
    }
    const Value left = eval(*node.children[0]);
    const Value right = eval(*node.children[1]);
    if (op == "xor") {
        return Value(is_true(left) != is_true(right));
    }
    if (op == "+") {
        // A null left side gives the right side unchanged. An array left side appends the
        // enumerated right side, and a string left side joins the texts.
        if (left.is_null()) {
            return right;
        }
        if (const Array* items = left.array()) {
            Array joined = *items;
            for (const Value& item : enumerate(right)) {
                joined.push_back(item);
            }
            return make_array(std::move(joined));
        }
        if (left.is<std::string>()) {
            return Value(to_text(left) + to_text(right));
        }
        // Integers stay integers only when the right side is an integer or null. Any other number
        // pair gives a double, so 1 + 2.5 is 3.5.
        if (left.is<std::int64_t>() && (right.is<std::int64_t>() || right.is_null())) {
            return Value(to_integer(left) + to_integer(right));
        }
        if (is_number(left)) {
            return Value(to_double(left) + to_double(right));
        }
        unsupported("+ on this value at line " + std::to_string(node.line));
    }
    if (op == "-" || op == "*" || op == "/" || op == "%") {
        // Only numbers, null and strings may stand on the left of these operators.
        if (!is_number(left) && !left.is_null() && !left.is<std::string>()) {
            unsupported(op + " on this value at line " + std::to_string(node.line));
        }
        // Division always works in doubles, and a whole result is turned back into an integer: 6 /
        // 3 gives the integer 2, while 7 / 2 gives 3.5.
        if (op == "/" || left.is<double>() || right.is<double>()) {
            const double a = to_double(left);
            const double b = to_double(right);
            if ((op == "/" || op == "%") && b == 0) {
                script_error("Attempted to divide by zero.");
            }
            const double result = op == "-" ? a - b : op == "*" ? a * b : op == "/" ? a / b : 0;
            if (op == "/" && result == static_cast<double>(static_cast<std::int64_t>(result))) {
                return Value(static_cast<std::int64_t>(result));
            }
            return Value(result);
        }
        // With no double on either side, subtraction, multiplication and % use 64-bit integers.
        const std::int64_t a = to_integer(left);
        const std::int64_t b = to_integer(right);
        if (op == "%" && b == 0) {
            script_error("Attempted to divide by zero.");
        }
        return Value(op == "-" ? a - b : op == "*" ? a * b : a % b);
    }
    if (op == "bor" || op == "band") {
        const std::int64_t a = to_integer(left);
        const std::int64_t b = to_integer(right);
        const std::int64_t result = op == "bor" ? (a | b) : (a & b);
        // A FileAttributes result stays a FileAttributes value with its flag names. Other enums
        // stop the simulation, and plain numbers give an integer.
        if (const Enum* e = left.get<Enum>(); e != nullptr && e->type == "FileAttributes") {
            return Value(file_attributes(result));
        }
        if (left.is<Enum>()) {
            unsupported("-" + op + " on an enum of " + left.get<Enum>()->type);
        }
        return Value(result);
    }
    if (op == "join") {
        std::string text;
        const Array items = enumerate(left);
        // The separator's text goes between items only. Example: 1,2,3 -join '-' gives 1-2-3.
        for (std::size_t i = 0; i < items.size(); ++i) {
            text += (i > 0 ? to_text(right) : "") + to_text(items[i]);
        }
        return Value(text);
    }
    if (op == "contains" || op == "notcontains" || op == "in" || op == "notin") {
        // -in and -notin swap the sides. Matching is always without regard to case, so 'A' -in
        // 'a','b' is true.
        const bool reversed = op == "in" || op == "notin";
        const Array collection = enumerate(reversed ? right : left);
        const Value& item = reversed ? left : right;
        bool found = false;
        for (const Value& candidate : collection) {
            found = found || equals(candidate, item, true);
        }
        return Value(op == "contains" || op == "in" ? found : !found);
    }
    if (op == "is" || op == "isnot" || op == "replace") {
        unsupported("the operator -" + op);
    }
    // A leading c makes an operator case-sensitive, and a leading i is stripped as the explicit
    // form of the default. Example: ceq becomes eq compared with case, and ilike becomes like. The
    // operators starting with c or i that are not prefixed, such as contains, in and is, return
    // before this point.
    const bool ignore_case = op[0] != 'c';
    const std::string base = op[0] == 'c' || (op[0] == 'i' && op != "in") ? op.substr(1) : op;
    const auto test = [&](const Value& item) -> bool {
        if (base == "eq") {
            return equals(item, right, ignore_case);
        }
        if (base == "ne") {
            return !equals(item, right, ignore_case);
        }
        if (base == "lt" || base == "le" || base == "gt" || base == "ge") {
            const int order = compare(item, right, ignore_case);
            return base == "lt"   ? order < 0
                   : base == "le" ? order <= 0
                   : base == "gt" ? order > 0
                                  : order >= 0;
        }
        if (base == "like" || base == "notlike") {
            const bool match = wildcard_match(to_text(right), to_text(item), ignore_case);
            return base == "like" ? match : !match;
        }
        if (base == "match" || base == "notmatch") {
            // Patterns run as ECMAScript regular expressions; a pattern that std::regex rejects
            // stops the simulation.
            const auto flags =
                ignore_case ? std::regex::ECMAScript | std::regex::icase : std::regex::ECMAScript;
            std::regex pattern;
            try {
                pattern = std::regex(to_text(right), flags);
            } catch (const std::regex_error&) {
                unsupported("the regular expression " + to_text(right));
            }
            std::string text = to_text(item);
            std::smatch match;
            bool found = std::regex_search(text, match, pattern);
            // In .NET, $ also matches before a line feed that ends the text.
            const std::string source = to_text(right);
            // Example: "abc" followed by a line feed, matched against c$, fails at first because
            // the line feed ends the text. The retry without the line feed succeeds. A pattern
            // ending in \$ means a literal dollar and gets no retry.
            if (!found && text.ends_with('\n') && source.ends_with('$') &&
                !source.ends_with("\\$")) {
                text.pop_back();
                found = std::regex_search(text, match, pattern);
            }
            // $Matches is set only on success with a single left value. Its keys are the group
            // numbers as text, and groups that did not take part are left out; filtering an array
            // leaves $Matches unchanged.
            if (found && !left.array()) {
                auto groups = std::make_shared<Hashtable>();
                for (std::size_t i = 0; i < match.size(); ++i) {
                    if (match[i].matched) {
                        groups->set(std::to_string(i), Value(match[i].str()));
                    }
                }
                set_variable("Matches", Value(groups));
            }
            return base == "match" ? found : !found;
        }
        unsupported("the operator -" + op);
    };
    // An array on the left is filtered rather than compared. Example: 1,2,3 -gt 1 gives the array
    // 2,3, and the result is always an array, even with one item or none.
    if (const Array* items = left.array()) {
        Array kept;
        for (const Value& item : *items) {
            if (test(item)) {
                kept.push_back(item);
            }
        }
        return make_array(std::move(kept));
    }
    return Value(test(left));
}

} // namespace pellary::psim
