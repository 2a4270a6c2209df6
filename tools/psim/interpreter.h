// Runs a parsed script: scopes and variables, statements, pipelines, functions and the commands
// the simulator provides, PowerShell's error handling ($ErrorActionPreference, -ErrorAction,
// try/catch/finally, throw) and exit.
//
// Commands come in modules that the script imports by path (autoloading is off in the program's
// scripts); a known command whose module is not imported fails as PowerShell fails. Everything
// the simulator does not know is Unsupported: the run ends with it, loudly.
#pragma once

#include "ast.h"
#include "console.h"
#include "value.h"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pellary::psim {

class Interpreter;

struct ParamSpec {
    std::string name;
    bool is_switch = false;
    int position = -1; // -1: named only
};

// One call of a command: its bound parameters, its pipeline input and its output.
struct CommandCall {
    Interpreter& interpreter;
    std::string name;
    std::map<std::string, Value> args; // by lower-case parameter name
    Array input;
    Array output;

    [[nodiscard]] bool has(std::string_view parameter) const;
    [[nodiscard]] Value arg(std::string_view parameter) const;
    // A parameter's value as text; a missing or empty one fails as PowerShell's validation does.
    [[nodiscard]] std::string required_text(std::string_view parameter) const;
    [[nodiscard]] bool switch_on(std::string_view parameter) const;
};

struct CommandSpec {
    std::string module; // empty: always present (the core commands)
    std::vector<ParamSpec> params;
    bool takes_input = false;
    std::function<void(CommandCall&)> run;
};

// A native program the scripts start; it gets the arguments as the program would see them and
// answers its exit code and output lines.
struct NativeResult {
    int exit_code = 0;
    std::vector<std::string> output;
};
using NativeProgram = std::function<NativeResult(Interpreter&, const std::vector<std::string>&)>;
// A static .NET member the host provides, such as [IO.File]::ReadAllText.
using StaticMethod = std::function<Value(Interpreter&, std::vector<Value>&)>;

// Signals that unwind the statements: they are not errors, so catch never sees them.
struct BreakSignal {};
struct ContinueSignal {};
struct ReturnSignal {};
struct ExitSignal {
    int code = 0;
};

class Interpreter {
public:
    Interpreter(Console& console, std::map<std::string, std::string> environment);

    void add_command(std::string name, CommandSpec spec);
    // `module_path_folder` holds the modules Import-Module may load, by full path.
    void add_module(std::string name, std::vector<std::string> needs = {});
    void add_native(std::string path, NativeProgram program);
    // `type` as normal_type_name gives it ("io.file"), `method` in lower case.
    void add_static(std::string type, std::string method, StaticMethod call);
    [[nodiscard]] const StaticMethod* find_static(std::string_view type,
                                                  std::string_view method) const;

    // Runs the script; the exit code of its exit statement, else 0. Unsupported escapes.
    int run(const Node& script);

    [[nodiscard]] Console& console() { return console_; }
    [[nodiscard]] std::optional<std::string> environment(std::string_view name) const;
    [[nodiscard]] Value variable(std::string_view name) const;
    void set_variable(std::string_view name, Value value);

    // Runs a script block with $_ set, collecting its output.
    Array invoke(const ScriptBlock& block, const Value& dollar_under);

    // Import-Module of a full path.
    void import_module(const std::string& path);
    [[nodiscard]] bool imported(std::string_view module) const;

    // Where the simulated PowerShell keeps its modules: <SystemRoot>\System32\...\Modules.
    [[nodiscard]] std::string module_folder() const;

private:
    using Scope = std::map<std::string, Value>;

    void exec_block(const Node& block, Array& out);
    void exec(const Node& statement, Array& out);
    Array run_pipeline(const Node& pipeline);
    Value pipeline_value(const Node& statement);
    bool condition(const Node& pipeline);
    Value eval(const Node& expression);
    Value eval_binary(const Node& node);
    Value member(const Value& target, const std::string& name, int line);
    Value call_method(Value target, const std::string& name, std::vector<Value>& args);
    void assign(const Node& target, Value value, const std::string& op);
    Array invoke_command(const Node& command, Array input);
    Array invoke_function(const Node& function, const Node& command);
    Array invoke_native(const std::string& path, const Node& command);
    std::vector<Value> call_args(const Node& node, std::size_t first);
    Value error_record(const ScriptError& error);
    void with_scope(const std::function<void()>& body);

    Console& console_;
    std::map<std::string, std::string> environment_;
    std::vector<Scope> scopes_;
    std::map<std::string, const Node*> functions_;
    std::map<std::string, CommandSpec> commands_;
    std::map<std::string, std::vector<std::string>> modules_; // lower-case name: needs
    std::set<std::string> imported_;
    std::map<std::string, NativeProgram> natives_;
    std::map<std::string, StaticMethod> statics_;
    std::vector<ScriptError> caught_; // the errors of the catch blocks now running
};

} // namespace pellary::psim
