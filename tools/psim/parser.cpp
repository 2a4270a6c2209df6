/*
 * Parses a script's text into a tree of Node values by recursive descent, with one Parser that
 * owns a Lexer and advances it as each rule reads its part. Statements sit on top, then pipelines
 * and commands, then expressions by precedence level: logical, comparison, additive,
 * multiplicative, comma lists, unary, postfix and primary. Where a rule must look ahead without
 * committing, it copies the Lexer and restores or discards the copy. The commas_ flag is shared
 * state: method-call arguments clear it so commas separate them, and each primary sets it again
 * for what it encloses. Any construct outside the supported subset goes to fail, which reports it
 * with the current line and does not return.
 */
#include "parser.h"

#include "lexer.h"

#include <array>
#include <span>

namespace pellary::psim {
namespace {

// Binary operators by precedence, lowest first. Names are compared without regard to case.
constexpr std::array<std::string_view, 3> logical_operators = {"and", "or", "xor"};
// These share one precedence level with -eq and the rest, so "$a -band 1 -eq 1" groups left to
// right as (($a -band 1) -eq 1).
constexpr std::array<std::string_view, 34> comparison_operators = {
    "bor",     "band",     "eq",       "ne",        "lt",          "le",  "gt",    "ge",     "like",
    "notlike", "match",    "notmatch", "contains",  "notcontains", "in",  "notin", "ceq",    "cne",
    "clike",   "cnotlike", "cmatch",   "cnotmatch", "ieq",         "ine", "ilike", "imatch", "join",
    "replace", "clt",      "cgt",      "cle",       "cge",         "is",  "isnot"};

// Used only where a command name is expected: a keyword there is reported instead of being run as
// a command. The statement keywords that statement() handles are matched before this is reached.
bool is_keyword(std::string_view name) {
    static constexpr std::array<std::string_view, 15> keywords = {
        "if",  "elseif", "else",    "foreach", "while",  "do",   "until", "function",
        "try", "catch",  "finally", "throw",   "return", "exit", "break"};
    for (const auto keyword : keywords) {
        if (iequals(keyword, name)) {
            return true;
        }
    }
    // The last six are checked one by one outside the array; a match with any of them still fails
    // in starts_command.
    return iequals(name, "continue") || iequals(name, "param") || iequals(name, "switch") ||
           iequals(name, "trap") || iequals(name, "for") || iequals(name, "filter");
}

class Parser {
public:
    explicit Parser(std::string_view text) : lex_(text) {}

    // A whole script is a block closed by '\0', which statements_until accepts as the end of the
    // text.
    NodePtr script() {
        auto block = node(NodeKind::Block);
        statements_until(*block, '\0');
        return block;
    }

private:
    // Each node takes the lexer's line at the moment it is made, so a node built after its parts
    // carries the line where those parts end.
    NodePtr node(NodeKind kind) { return std::make_unique<Node>(kind, lex_.line()); }

    [[noreturn]] void fail(const std::string& what) {
        unsupported(what + " at line " + std::to_string(lex_.line()));
    }

    void expect(char c) {
        // Line ends are skipped first, so an opening brace or parenthesis may stand on the next
        // line.
        lex_.skip_space(true);
        if (lex_.peek() != c) {
            fail(std::string("'") + c + "' expected, found '" +
                 (lex_.at_end() ? std::string("end") : std::string(1, lex_.peek())) + "'");
        }
        (void)lex_.next();
    }

    // Statements separated by line ends and semicolons, up to `close` (not consumed).
    void statements_until(Node& block, char close) {
        // Loops once per statement; empty statements made of bare ';' and blank lines add nothing
        // to the block.
        while (true) {
            lex_.skip_space(true);
            while (lex_.peek() == ';') {
                (void)lex_.next();
                lex_.skip_space(true);
            }
            if (lex_.at_end()) {
                // A nested block that reaches the end of the text before its closing character is
                // an error; only the top-level block may end there.
                if (close != '\0') {
                    fail(std::string("'") + close + "' expected at the end of the script");
                }
                return;
            }
            if (lex_.peek() == close) {
                return;
            }
            block.children.push_back(statement());
            // The separator is left unconsumed: the next pass skips it, and a closing character
            // stays for the caller's expect.
            const char after = lex_.next_significant();
            if (after != '\n' && after != ';' && after != close) {
                fail(std::string("an unexpected '") + after + "'");
            }
        }
    }

    // Returns a Block node; the braces themselves leave no node.
    NodePtr block_in_braces() {
        expect('{');
        auto block = node(NodeKind::Block);
        statements_until(*block, '}');
        expect('}');
        return block;
    }

    NodePtr condition_in_parens() {
        expect('(');
        lex_.skip_space(true);
        // The condition is a pipeline, so a command such as "if (Test-Path $p)" is accepted as
        // well as an expression.
        auto condition = pipeline();
        expect(')');
        return condition;
    }

    NodePtr statement() {
        // looking_at_word ignores case and needs a word boundary, so the fixed skip counts below
        // match the keyword lengths whatever the case, and "ifx" is not taken for "if".
        if (lex_.looking_at_word("if")) {
            return if_statement();
        }
        if (lex_.looking_at_word("foreach")) {
            lex_.skip(7);
            // A Foreach node has the loop variable in name, the collection pipeline as first child
            // and the body block as second.
            auto loop = node(NodeKind::Foreach);
            expect('(');
            lex_.skip_space(true);
            if (lex_.next() != '$') {
                fail("a foreach without its variable");
            }
            loop->name = lex_.read_variable_name();
            lex_.skip_space(true);
            if (!lex_.looking_at_word("in")) {
                fail("a foreach without 'in'");
            }
            lex_.skip(2);
            lex_.skip_space(true);
            loop->children.push_back(pipeline());
            expect(')');
            loop->children.push_back(block_in_braces());
            return loop;
        }
        if (lex_.looking_at_word("while")) {
            lex_.skip(5);
            auto loop = node(NodeKind::While);
            loop->children.push_back(condition_in_parens());
            loop->children.push_back(block_in_braces());
            return loop;
        }
        // The body comes before the condition, so it is read before the node is made.
        if (lex_.looking_at_word("do")) {
            lex_.skip(2);
            auto body = block_in_braces();
            lex_.skip_space(true);
            // DoUntil is the default only until the checks below; a do without until or while
            // fails.
            NodeKind kind = NodeKind::DoUntil;
            if (lex_.looking_at_word("until")) {
                lex_.skip(5);
            } else if (lex_.looking_at_word("while")) {
                lex_.skip(5);
                kind = NodeKind::DoWhile;
            } else {
                fail("a do loop without until or while");
            }
            // Made after the body, so its line is the line holding until or while.
            auto loop = node(kind);
            loop->children.push_back(std::move(body));
            loop->children.push_back(condition_in_parens());
            return loop;
        }
        if (lex_.looking_at_word("function")) {
            return function_statement();
        }
        if (lex_.looking_at_word("try")) {
            lex_.skip(3);
            auto statement = node(NodeKind::Try);
            statement->children.push_back(block_in_braces());
            // The lexer is saved before line ends are skipped, so that when no further clause
            // follows, the line end stays unread for statements_until to take as the separator;
            // without the restore the next statement would be reported as unexpected.
            Lexer saved = lex_;
            lex_.skip_space(true);
            if (lex_.looking_at_word("catch")) {
                lex_.skip(5);
                lex_.skip_space(false);
                if (lex_.peek() == '[') {
                    fail("a catch with an exception type");
                }
                statement->catch_block = block_in_braces();
                // After a catch the save point moves past it, so a missing finally rewinds only to
                // the end of the catch block.
                saved = lex_;
                lex_.skip_space(true);
            }
            if (lex_.looking_at_word("finally")) {
                lex_.skip(7);
                statement->finally_block = block_in_braces();
            } else {
                lex_ = saved;
            }
            if (!statement->catch_block && !statement->finally_block) {
                fail("a try without catch or finally");
            }
            return statement;
        }
        // These three take an optional pipeline as their only child; "return" alone at a line end,
        // before ';' or before '}' has none.
        for (const auto& [word, kind] :
             {std::pair{"throw", NodeKind::Throw}, std::pair{"return", NodeKind::Return},
              std::pair{"exit", NodeKind::Exit}}) {
            if (lex_.looking_at_word(word)) {
                lex_.skip(std::string_view(word).size());
                auto statement = node(kind);
                const char after = lex_.next_significant();
                if (after != '\n' && after != ';' && after != '}') {
                    statement->children.push_back(pipeline());
                }
                return statement;
            }
        }
        // break and continue read no label; anything after them must be a separator or
        // statements_until fails.
        if (lex_.looking_at_word("break")) {
            lex_.skip(5);
            return node(NodeKind::Break);
        }
        if (lex_.looking_at_word("continue")) {
            lex_.skip(8);
            return node(NodeKind::Continue);
        }
        return pipeline_or_assignment();
    }

    // The children come in pairs of condition and block, with one extra block for else: "if (a) {}
    // elseif (b) {} else {}" gives five children, and an odd count means an else is present.
    NodePtr if_statement() {
        auto statement = node(NodeKind::If);
        lex_.skip(2);
        statement->children.push_back(condition_in_parens());
        statement->children.push_back(block_in_braces());
        while (true) {
            // elseif and else may follow on a later line.
            const Lexer saved = lex_;
            lex_.skip_space(true);
            if (lex_.looking_at_word("elseif")) {
                lex_.skip(6);
                statement->children.push_back(condition_in_parens());
                statement->children.push_back(block_in_braces());
            } else if (lex_.looking_at_word("else")) {
                lex_.skip(4);
                statement->children.push_back(block_in_braces());
                return statement;
            } else {
                lex_ = saved;
                return statement;
            }
        }
    }

    // A Function node has the name, an optional list of parameters, and the body block as its only
    // child.
    NodePtr function_statement() {
        lex_.skip(8);
        lex_.skip_space(false);
        auto function = node(NodeKind::Function);
        function->name = lex_.read_name();
        if (function->name.empty()) {
            fail("a function without a name");
        }
        lex_.skip_space(false);
        if (lex_.peek() == '(') {
            (void)lex_.next();
            lex_.skip_space(true);
            // An empty list "()" ends at once; each parameter is an optional [type], then a $name,
            // then ',' or ')'.
            while (lex_.peek() != ')') {
                Param param;
                if (lex_.peek() == '[') {
                    (void)lex_.next();
                    param.type = type_name_until_bracket();
                    lex_.skip_space(false);
                }
                if (lex_.next() != '$') {
                    fail("a parameter without its variable");
                }
                param.name = lex_.read_variable_name();
                lex_.skip_space(true);
                if (lex_.peek() == '=') {
                    fail("a parameter with a default value");
                }
                // after_list_item also accepts a comma directly before ')', so "($a,)" closes
                // normally.
                function->params.push_back(param);
                after_list_item("a parameter list");
            }
            (void)lex_.next();
        }
        function->children.push_back(block_in_braces());
        return function;
    }

    // Reads every character up to ']' and consumes the ']': "[int]" gives "int", while
    // "[string[]]" fails at the inner '[' and a type split over lines fails at the line end.
    std::string type_name_until_bracket() {
        std::string name;
        while (lex_.peek() != ']') {
            if (lex_.at_end() || lex_.peek() == '[' || lex_.peek() == '\n') {
                fail("a type name that is not simple");
            }
            name.push_back(lex_.next());
        }
        (void)lex_.next();
        return name;
    }

    // A statement or pipeline element starting with '&' or a letter is a command; anything else is
    // parsed as an expression.
    bool starts_command() {
        const char c = lex_.peek();
        if (c == '&') {
            return true;
        }
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
            return false;
        }
        // The name is read on a copy, so the real position stays at the start of the command name.
        Lexer probe = lex_;
        const std::string name = probe.read_name();
        if (is_keyword(name)) {
            fail("the keyword " + name + " here");
        }
        return true;
    }

    // A leading command cannot be assigned to, so it goes straight to a pipeline; only an
    // expression start is tested for '=' or '+='.
    NodePtr pipeline_or_assignment() {
        if (starts_command()) {
            return pipeline();
        }
        auto first = expression();
        lex_.skip_space(false);
        if (lex_.peek() == '=' || (lex_.peek() == '+' && lex_.peek(1) == '=')) {
            auto assign = node(NodeKind::Assign);
            // The operator text is kept on the node, and its length drives the skip below: one
            // character for "=", two for "+=".
            assign->text = lex_.peek() == '=' ? "=" : "+=";
            lex_.skip(assign->text.size());
            if (first->kind != NodeKind::Variable && first->kind != NodeKind::Member &&
                first->kind != NodeKind::Index && first->kind != NodeKind::StaticMember) {
                fail("an assignment to something that is not a variable or a property");
            }
            lex_.skip_space(true);
            assign->children.push_back(std::move(first));
            // An if on the right-hand side is parsed as a statement whose value is assigned.
            if (lex_.looking_at_word("if")) {
                assign->children.push_back(if_statement());
            } else {
                assign->children.push_back(pipeline());
            }
            return assign;
        }
        return rest_of_pipeline(std::move(first));
    }

    NodePtr pipeline() {
        lex_.skip_space(false);
        // Only the first element may be an expression; "$list | Sort-Object" is accepted,
        // "Get-Item | $x" fails below.
        NodePtr first = starts_command() ? command() : expression();
        return rest_of_pipeline(std::move(first));
    }

    NodePtr rest_of_pipeline(NodePtr first) {
        // Even a single command or expression is wrapped in a Pipeline node with one child.
        auto pipe = node(NodeKind::Pipeline);
        pipe->children.push_back(std::move(first));
        while (lex_.next_significant() == '|') {
            (void)lex_.next();
            // The first '|' is already consumed, so a second one directly after means "||".
            if (lex_.peek() == '|') {
                fail("the operator ||");
            }
            lex_.skip_space(true);
            if (!starts_command()) {
                fail("an expression after '|'");
            }
            pipe->children.push_back(command());
        }
        return pipe;
    }

    NodePtr command() {
        auto command = node(NodeKind::Command);
        // With the call operator the command is a primary with its postfixes, as in "& $exe" or "&
        // 'C:\tool.exe'"; it goes in children and name stays empty.
        if (lex_.peek() == '&') {
            (void)lex_.next();
            lex_.skip_space(false);
            command->children.push_back(postfix(primary()));
        } else {
            command->name = lex_.read_name();
        }
        while (true) {
            const char c = lex_.next_significant();
            // Arguments end at a separator or a closing character, none of which is consumed here.
            if (c == '\n' || c == ';' || c == '|' || c == ')' || c == '}') {
                return command;
            }
            command->args.push_back(argument());
        }
    }

    CommandArg argument() {
        CommandArg arg;
        const char c = lex_.peek();
        // A dash directly before a letter names a parameter. With ':' the value is bound in the
        // same CommandArg; in "-Path x" the value is left to the next call of this method as an
        // argument of its own.
        if (c == '-' && ((lex_.peek(1) >= 'a' && lex_.peek(1) <= 'z') ||
                         (lex_.peek(1) >= 'A' && lex_.peek(1) <= 'Z'))) {
            (void)lex_.next();
            arg.parameter = lex_.read_identifier();
            if (lex_.peek() == ':') {
                (void)lex_.next();
                arg.colon = true;
                arg.value = argument_value();
            }
            return arg;
        }
        // "@name" splats the variable's contents; a lone '@' or "@(" goes to argument_value
        // instead.
        if (c == '@' && is_name_char(lex_.peek(1))) {
            (void)lex_.next();
            arg.splat = true;
            arg.value = node(NodeKind::Variable);
            arg.value->text = lex_.read_variable_name();
            return arg;
        }
        arg.value = argument_value();
        return arg;
    }

    // One argument value; a comma joins values into an array, as in expression mode.
    NodePtr argument_value() { return comma_separated(&Parser::single_argument_value); }

    // Items joined by commas into an array; one item alone is itself.
    NodePtr comma_separated(NodePtr (Parser::*item)()) {
        auto first = (this->*item)();
        // When commas_ is off, only the first item is taken and the comma is left for the
        // enclosing list.
        if (!commas_ || lex_.next_significant() != ',') {
            return first;
        }
        auto list = node(NodeKind::ArrayLiteral);
        list->children.push_back(std::move(first));
        // Each pass consumes one comma; line ends after a comma are skipped so a list may continue
        // on the next line.
        while (lex_.next_significant() == ',') {
            (void)lex_.next();
            lex_.skip_space(true);
            list->children.push_back((this->*item)());
        }
        return list;
    }

    NodePtr single_argument_value() {
        const char c = lex_.peek();
        // Only these characters begin an expression in argument mode; anything else is read as a
        // bare word.
        if (c == '$' || c == '\'' || c == '"' || c == '(' || c == '@' || c == '{' || c == '[') {
            return postfix(primary());
        }
        auto literal = node(NodeKind::Literal);
        const std::string word = lex_.read_bare_word();
        if (word.empty()) {
            fail(std::string("an argument starting with '") + c + "'");
        }
        bool digits = true;
        for (const char d : word) {
            digits = digits && d >= '0' && d <= '9';
        }
        // A bare word of all digits shorter than ten characters becomes an integer, so "42" is 42
        // and "0042" is 42 too, while "1234567890" stays the text "1234567890".
        literal->literal = digits && word.size() < 10
                               ? Value(static_cast<std::int64_t>(std::stoll(word)))
                               : Value(word);
        return literal;
    }

    // ---- expressions ----

    NodePtr expression() { return logical(); }

    // Returns the operator's name in lower case without consuming it; read_identifier takes the
    // whole word, so "-eqx" matches no name rather than matching "eq".
    std::optional<std::string> operator_ahead(std::span<const std::string_view> names) {
        if (lex_.next_significant() != '-') {
            return std::nullopt;
        }
        Lexer probe = lex_;
        (void)probe.next();
        const std::string word = probe.read_identifier();
        for (const auto name : names) {
            if (iequals(name, word)) {
                return lower(word);
            }
        }
        return std::nullopt;
    }

    // The operator text goes in text, with the left operand as first child and the right as
    // second.
    NodePtr binary(std::string op, NodePtr left, NodePtr right) {
        auto node = this->node(NodeKind::Binary);
        node->text = std::move(op);
        node->children.push_back(std::move(left));
        node->children.push_back(std::move(right));
        return node;
    }

    // One level of named operators (-and, -eq, ...), left to right, over the next level.
    NodePtr operator_level(std::span<const std::string_view> names, NodePtr (Parser::*next)()) {
        // Left associative: "a -and b -or c" becomes ((a -and b) -or c), since all three logical
        // operators share one level.
        auto left = (this->*next)();
        while (const auto op = operator_ahead(names)) {
            // The extra character skipped is the operator's leading '-'.
            lex_.skip(op->size() + 1);
            lex_.skip_space(true);
            left = binary(*op, std::move(left), (this->*next)());
        }
        return left;
    }

    NodePtr logical() { return operator_level(logical_operators, &Parser::comparison); }
    NodePtr comparison() { return operator_level(comparison_operators, &Parser::additive); }

    NodePtr additive() {
        auto left = multiplicative();
        while (true) {
            const char c = lex_.next_significant();
            // "+=" and "-=" are left for the assignment in pipeline_or_assignment.
            if (c == '+' && lex_.peek(1) != '=') {
                (void)lex_.next();
                lex_.skip_space(true);
                left = binary("+", std::move(left), multiplicative());
            } else if (c == '-' && !is_name_char(lex_.peek(1)) && lex_.peek(1) != '=') {
                (void)lex_.next();
                lex_.skip_space(true);
                left = binary("-", std::move(left), multiplicative());
            } else if (c == '-' && lex_.peek(1) >= '0' && lex_.peek(1) <= '9') {
                (void)lex_.next();
                lex_.skip_space(true);
                left = binary("-", std::move(left), multiplicative());
            } else {
                return left;
            }
        }
    }

    NodePtr multiplicative() {
        // Comma lists bind tighter than arithmetic, as in PowerShell: "1,2 + 3" is (1,2) + 3.
        auto left = comma_list();
        while (true) {
            const char c = lex_.next_significant();
            if ((c == '*' || c == '/' || c == '%') && lex_.peek(1) != '=') {
                (void)lex_.next();
                lex_.skip_space(true);
                left = binary(std::string(1, c), std::move(left), comma_list());
            } else {
                return left;
            }
        }
    }

    NodePtr comma_list() { return comma_separated(&Parser::unary); }

    NodePtr unary() {
        lex_.skip_space(false);
        const char c = lex_.peek();
        // The three unary forms are '!' and "-not" (both stored as "not") and a minus directly
        // before '$', '(' or a digit; "-5" thus becomes a Unary "-" over the literal 5.
        if (c == '!' || (c == '-' && lex_.looking_at("-not") && !is_name_char(lex_.peek(4))) ||
            (c == '-' && (lex_.peek(1) == '$' || lex_.peek(1) == '(' ||
                          (lex_.peek(1) >= '0' && lex_.peek(1) <= '9')))) {
            auto op = node(NodeKind::Unary);
            if (c == '!') {
                (void)lex_.next();
                op->text = "not";
            } else if (lex_.looking_at("-not")) {
                lex_.skip(4);
                op->text = "not";
            } else {
                (void)lex_.next();
                op->text = "-";
            }
            lex_.skip_space(false);
            // The operand is itself a unary, so prefixes stack, as in "-not -not $x".
            op->children.push_back(unary());
            return op;
        }
        // A lower-case operator name where an operand is expected, such as "-eq" at the start, is
        // reported by name; the copy only reads it for the message.
        if (c == '-' && (lex_.peek(1) >= 'a' && lex_.peek(1) <= 'z')) {
            Lexer probe = lex_;
            (void)probe.next();
            fail("the operator -" + probe.read_identifier() + " here");
        }
        if (c == '[') {
            (void)lex_.next();
            const std::string type = type_name_until_bracket();
            // "[Type]::Member" becomes a TypeLiteral handed to postfix, which turns it into a
            // StaticMember.
            if (lex_.peek() == ':' && lex_.peek(1) == ':') {
                auto type_node = node(NodeKind::TypeLiteral);
                type_node->text = type;
                return postfix(std::move(type_node));
            }
            const char after = lex_.peek();
            // A cast needs its operand directly after ']': "[int]$x" and "[string]'5'" cast, and
            // the cast applies to the whole unary that follows.
            if (after == '$' || after == '(' || after == '@' || after == '[' || after == '\'' ||
                after == '"' || (after >= '0' && after <= '9')) {
                auto cast = node(NodeKind::Cast);
                cast->text = type;
                cast->children.push_back(unary());
                return cast;
            }
            // Anything else after the brackets leaves the type itself as a value, as in "-is
            // [string]".
            auto type_node = node(NodeKind::TypeLiteral);
            type_node->text = type;
            return type_node;
        }
        return postfix(primary());
    }

    NodePtr primary() {
        // Inside anything a primary encloses, commas build arrays again even within method-call
        // arguments, so "f((1,2))" passes one array; the flag is restored afterwards for the
        // enclosing list.
        const bool saved = commas_;
        commas_ = true;
        auto result = bracketed_primary();
        commas_ = saved;
        return result;
    }

    // $( statements ): the '$' is read, the '(' is next.
    NodePtr subexpression() {
        (void)lex_.next();
        // A SubExpr and an ArraySubExpr both hold one Block of statements, the whole text up to
        // the matching ')'.
        auto sub = node(NodeKind::SubExpr);
        auto block = node(NodeKind::Block);
        statements_until(*block, ')');
        expect(')');
        sub->children.push_back(std::move(block));
        return sub;
    }

    NodePtr bracketed_primary() {
        const char c = lex_.peek();
        if (c == '$') {
            (void)lex_.next();
            if (lex_.peek() == '(') {
                return subexpression();
            }
            auto variable = node(NodeKind::Variable);
            variable->text = lex_.read_variable_name();
            return variable;
        }
        // The two-character forms starting with '@' are checked before the here-string test, which
        // rejects '@' followed by a quote.
        if (c == '@' && lex_.peek(1) == '(') {
            lex_.skip(2);
            auto sub = node(NodeKind::ArraySubExpr);
            auto block = node(NodeKind::Block);
            statements_until(*block, ')');
            expect(')');
            sub->children.push_back(std::move(block));
            return sub;
        }
        if (c == '@' && lex_.peek(1) == '{') {
            return hash_literal();
        }
        if (c == '\'') {
            auto literal = node(NodeKind::Literal);
            literal->literal = lex_.read_single_quoted();
            return literal;
        }
        if (c == '"') {
            return expandable_string();
        }
        if (c == '@' && (lex_.peek(1) == '"' || lex_.peek(1) == '\'')) {
            fail("a here-string");
        }
        // Tried before '(' and '{'; a '.' in the digits makes a double, otherwise an int64.
        if (const auto digits = lex_.read_number()) {
            auto literal = node(NodeKind::Literal);
            if (digits->find('.') != std::string::npos) {
                literal->literal = std::stod(*digits);
            } else {
                literal->literal = static_cast<std::int64_t>(std::stoll(*digits));
            }
            return literal;
        }
        if (c == '(') {
            (void)lex_.next();
            lex_.skip_space(true);
            auto paren = node(NodeKind::Paren);
            // Statement keywords are not accepted inside parentheses; only a pipeline or an
            // assignment may stand there.
            if (lex_.looking_at_word("if")) {
                fail("a statement in parentheses");
            }
            paren->children.push_back(pipeline_or_assignment());
            expect(')');
            return paren;
        }
        if (c == '{') {
            // The script block keeps both its parsed body and its exact source text, from '{'
            // through the closing '}'.
            const std::size_t start = lex_.position();
            auto block_node = node(NodeKind::ScriptBlockLiteral);
            block_node->children.push_back(block_in_braces());
            block_node->source = std::string(lex_.slice(start, lex_.position()));
            return block_node;
        }
        if (c == '[') {
            // Reached when a primary is asked for directly, as from an argument value or after
            // '&', so casts and type literals work there too.
            return unary();
        }
        fail(lex_.at_end() ? std::string("the end of the script")
                           : std::string("an expression starting with '") + c + "'");
    }

    NodePtr hash_literal() {
        // Skips "@{"; the children alternate key and value, so an entry k = v adds two nodes.
        lex_.skip(2);
        auto hash = node(NodeKind::HashLiteral);
        while (true) {
            lex_.skip_space(true);
            while (lex_.peek() == ';') {
                (void)lex_.next();
                lex_.skip_space(true);
            }
            if (lex_.peek() == '}') {
                (void)lex_.next();
                return hash;
            }
            NodePtr key;
            // A quoted key is parsed as a full primary, so a double-quoted key may expand
            // variables.
            if (lex_.peek() == '\'' || lex_.peek() == '"') {
                key = primary();
            } else {
                key = node(NodeKind::Literal);
                key->literal = lex_.read_identifier();
                // An empty name means the key begins with something other than a quote or
                // identifier character.
                if (to_text(key->literal).empty()) {
                    fail("a hashtable key of this form");
                }
            }
            lex_.skip_space(false);
            if (lex_.next() != '=') {
                fail("a hashtable entry without '='");
            }
            lex_.skip_space(true);
            hash->children.push_back(std::move(key));
            // The value is a whole statement, so an entry may hold a pipeline, a command or an
            // assignment.
            hash->children.push_back(statement());
        }
    }

    // "text $name $(statements) more": literal pieces and expressions, in order.
    NodePtr expandable_string() {
        (void)lex_.next();
        // Literal runs and expressions alternate in the order they appear, with no empty literal
        // pieces: "a$x" gives Literal "a" then Variable x, and "" gives an ExpandString with no
        // children.
        auto string = node(NodeKind::ExpandString);
        std::string text;
        // Adjacent literal text, escapes and doubled quotes included, collects into one piece
        // before each expression and at the end.
        const auto flush = [&] {
            if (!text.empty()) {
                auto literal = node(NodeKind::Literal);
                literal->literal = std::exchange(text, {});
                string->children.push_back(std::move(literal));
            }
        };
        while (true) {
            if (lex_.at_end()) {
                fail("a string without its closing quote");
            }
            const char c = lex_.next();
            if (c == '"') {
                // A doubled quote stands for one quote character within the string.
                if (lex_.peek() == '"') {
                    text.push_back(lex_.next());
                    continue;
                }
                break;
            }
            if (c == '`') {
                const char escaped = lex_.next();
                switch (escaped) {
                case 'n':
                    text.push_back('\n');
                    break;
                case 'r':
                    text.push_back('\r');
                    break;
                case 't':
                    text.push_back('\t');
                    break;
                case '0':
                    text.push_back('\0');
                    break;
                default:
                    // An escape other than `n, `r, `t and `0 that is a name character is reported;
                    // any other escaped character, such as `$ or `", stands for itself.
                    if (is_name_char(escaped)) {
                        fail(std::string("the escape `") + escaped);
                    }
                    text.push_back(escaped);
                }
                continue;
            }
            if (c == '$' && lex_.peek() == '(') {
                flush();
                string->children.push_back(subexpression());
                continue;
            }
            // Any other '$', as in "a $ b", is kept as text.
            if (c == '$' && (is_name_char(lex_.peek()) || lex_.peek() == '_')) {
                flush();
                auto variable = node(NodeKind::Variable);
                // In a string a variable name ends before ':' unless a scope is named.
                variable->text = lex_.read_variable_name();
                string->children.push_back(std::move(variable));
                continue;
            }
            text.push_back(c);
        }
        flush();
        return string;
    }

    // No blank may come before '.', '::' or '[': each postfix must follow its target directly, and
    // any number may chain, as in "$a.b[0].c()".
    NodePtr postfix(NodePtr target) {
        while (true) {
            if (lex_.peek() == '.' && is_name_char(lex_.peek(1))) {
                (void)lex_.next();
                // A Member node has the member name in name and the target as its first child;
                // call arguments, if any, follow as further children.
                auto member = node(NodeKind::Member);
                member->name = lex_.read_identifier();
                member->children.push_back(std::move(target));
                if (lex_.peek() == '(') {
                    member->is_call = true;
                    call_arguments(*member);
                }
                target = std::move(member);
            } else if (lex_.peek() == ':' && lex_.peek(1) == ':') {
                if (target->kind != NodeKind::TypeLiteral) {
                    fail("'::' after something that is not a type");
                }
                lex_.skip(2);
                // A StaticMember keeps the type name in text and has no target child; call
                // arguments become its children.
                auto member = node(NodeKind::StaticMember);
                member->text = target->text;
                member->name = lex_.read_identifier();
                if (lex_.peek() == '(') {
                    member->is_call = true;
                    call_arguments(*member);
                }
                target = std::move(member);
            } else if (lex_.peek() == '[') {
                (void)lex_.next();
                lex_.skip_space(true);
                // An Index node has the target as first child and the index expression as second.
                auto index = node(NodeKind::Index);
                index->children.push_back(std::move(target));
                index->children.push_back(expression());
                expect(']');
                target = std::move(index);
            } else {
                return target;
            }
        }
    }

    void call_arguments(Node& call) {
        (void)lex_.next();
        lex_.skip_space(true);
        while (lex_.peek() != ')') {
            // Each argument is one expression without the comma operator.
            const bool saved = commas_;
            commas_ = false; // commas separate the arguments
            call.children.push_back(expression());
            commas_ = saved;
            after_list_item("a method call's arguments");
        }
        (void)lex_.next();
    }

    // After an item of a list in parentheses: a comma goes on to the next, ')' ends it.
    void after_list_item(const std::string& list) {
        // Line ends are allowed around items, and a comma directly before ')' is accepted.
        lex_.skip_space(true);
        if (lex_.peek() == ',') {
            (void)lex_.next();
            lex_.skip_space(true);
        } else if (lex_.peek() != ')') {
            fail(list + " that does not close");
        }
    }

    // The lexer holds only a view of the text, a position and a line, so copying it is how the
    // parser looks ahead and backtracks.
    Lexer lex_;
    bool commas_ = true; // false in a method call's argument list, outside brackets
};

} // namespace

// Each call builds a fresh Parser, so no state carries over between scripts.
NodePtr parse_script(std::string_view text) {
    return Parser(text).script();
}

} // namespace pellary::psim
