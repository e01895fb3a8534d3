#pragma once
// The command line as the commands see it: a sub-command, its options and the checks on their
// values, as small handles over the parser. The parser is CLI11, header-only and slow to compile
// (some 6 s a file, most of it code made for its validators in every file that includes it), so
// only App.cpp includes it: these handles forward to it, and the commands compile without it.
// The names follow CLI11's, so a command reads as a CLI11 set-up does.
//
// Handles are cheap copies of a pointer into the parser's own objects, valid as long as the
// parser (the CLI::App the tool or a test builds) lives.
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace zq::tool {

// A command line that a command finds wrong only once it reads its options (an option that
// needs another, a name that is taken, ...): thrown from a command's callback or an option's
// function, it is reported as the parser reports its own errors (exit 2, the message, the hint
// to --help).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A check on an option's text: the parser's own (an existing path, one of a set) or a function
// that returns "" for a good text and the reason otherwise. description: what the help shows
// beside the option ("" shows nothing); name: how a test finds the check on an option.
class Check {
public:
    using Function = std::function<std::string(std::string& text)>;
    Check(Function fn, std::string description, std::string name = "");

    static Check existingPath();
    static Check existingFile();
    static Check existingDirectory();
    static Check oneOf(std::vector<std::string> texts);  // help: {a,b,c}
    static Check oneOf(std::initializer_list<double> values);

    // The help's text for the check instead of the parser's own.
    Check& description(std::string text);

    enum class Kind { Function, ExistingPath, ExistingFile, ExistingDirectory, OneOfTexts, OneOfNumbers };
    struct Rule {
        Kind kind = Kind::Function;
        Function fn{};
        std::string description{};
        bool describe = false;  // description replaces the parser's own
        std::string name{};
        std::vector<std::string> texts{};
        std::vector<double> values{};
    };
    const Rule& rule() const { return rule_; }

private:
    explicit Check(Rule rule) : rule_(std::move(rule)) {}
    Rule rule_;
};

class Option {
public:
    explicit Option(CLI::Option* option) : option_(option) {}
    Option& required();
    Option& type_name(const std::string& name);
    Option& check(const Check& check);
    Option& capture_default_str();
    Option& default_str(const std::string& text);
    Option& excludes(const Option& other);
    Option& needs(const std::string& name);
    CLI::Option* get() const { return option_; }

private:
    CLI::Option* option_;
};

class Command {
public:
    explicit Command(CLI::App* app) : app_(app) {}
    // An option with a value (or values, for a vector), given as "--name", "-n,--name" or a
    // positional "NAME". Made for the value types the commands use (see App.cpp).
    template <typename T>
    Option add_option(const std::string& name, T& value, const std::string& description = "");
    // An option whose value goes to fn (a UsageError from fn is a usage error).
    template <typename T>
    Option add_option_function(const std::string& name, std::function<void(const T&)> fn,
                               const std::string& description = "");
    Option add_flag(const std::string& name, bool& value, const std::string& description = "");
    // What the command does once its options are read (a UsageError from it is a usage error).
    void callback(std::function<void()> fn);
    // How often the option was given.
    std::size_t count(const std::string& name) const;
    CLI::App* get() const { return app_; }

private:
    CLI::App* app_;
};

// The tool's top level, where each command file adds its sub-command.
class CommandLine {
public:
    explicit CommandLine(CLI::App& app) : app_(&app) {}
    Command add_subcommand(const std::string& name, const std::string& description);

private:
    CLI::App* app_;
};

}  // namespace zq::tool
