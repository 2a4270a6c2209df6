// The parsed form of a script: one node type for every construct the simulator knows.
#pragma once

#include "value.h"

#include <memory>
#include <string>
#include <vector>

namespace pellary::psim {

enum class NodeKind {
    // expressions
    Literal,            // value
    ExpandString,       // children: the pieces, literal texts and embedded expressions
    Variable,           // text: the name, "env:NAME" for the environment
    ArrayLiteral,       // children: the items of a comma list
    ArraySubExpr,       // @( ): children[0] a Block
    SubExpr,            // $( ): children[0] a Block
    Paren,              // ( ): children[0] a Pipeline
    HashLiteral,        // children: key, value, key, value...
    ScriptBlockLiteral, // children[0] a Block
    TypeLiteral,        // text: the type name
    Cast,               // text: the type name; children[0] the operand
    StaticMember,       // text: the type name; name: the member; children: the arguments of a call
    Member,             // name; children[0] the target, then the arguments of a call
    Index,              // children[0] the target, children[1] the index
    Unary,              // text: the operator; children[0] the operand
    Binary,             // text: the operator; children[0], children[1]
    // statements
    Block,    // children: statements
    Pipeline, // children: Command nodes or one expression first
    Command,  // name, or children[0] the expression after &; args
    Assign,   // text: "=" or "+="; children[0] target, children[1] the value statement
    If,       // children: condition, block, condition, block, ... [else block]
    Foreach,  // name: the variable; children[0] the collection, children[1] the body
    While,    // children[0] condition, children[1] body
    DoUntil,  // children[0] body, children[1] condition
    DoWhile,  // children[0] body, children[1] condition
    Break,
    Continue,
    Return,   // children: optional pipeline
    Throw,    // children: optional pipeline
    Exit,     // children: optional pipeline
    Try,      // children[0] body; catch_block; finally_block
    Function, // name; params; children[0] body
};

struct Param {
    std::string name;
    std::string type; // empty: no type constraint
};

// One argument of a command: a parameter name (with or without an attached value) or a value.
struct CommandArg {
    std::string parameter;              // empty for a positional value
    bool colon = false;                 // -Name:value
    std::unique_ptr<struct Node> value; // null for a switch
    bool splat = false;                 // @name: the array's items as arguments
};

struct Node {
    NodeKind kind;
    int line = 0;
    std::string text;
    std::string name;
    bool is_call = false; // Member and StaticMember: a method call
    Value literal;
    std::vector<std::unique_ptr<Node>> children;
    std::vector<CommandArg> args;
    std::vector<Param> params;
    std::unique_ptr<Node> catch_block;
    std::unique_ptr<Node> finally_block;
    std::string source; // ScriptBlockLiteral: its text

    Node(NodeKind k, int l) : kind(k), line(l) {}
};

using NodePtr = std::unique_ptr<Node>;

} // namespace pellary::psim
