// The one file of the tool that includes the parser (CLI11): the tool's top level, and the
// handles of CommandLine.h through which the commands set up theirs.
#include "App.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <tuple>
#include <vector>

#include "Command.h"
#include "Home.h"

namespace zq::tool {

// --- The commands' handles -------------------------------------------------------------------

Check::Check(Function fn, std::string description, std::string name)
    : rule_{.kind = Kind::Function, .fn = std::move(fn), .description = std::move(description), .describe = true,
            .name = std::move(name)} {}

Check Check::existingPath() { return Check(Rule{.kind = Kind::ExistingPath}); }
Check Check::existingFile() { return Check(Rule{.kind = Kind::ExistingFile}); }
Check Check::existingDirectory() { return Check(Rule{.kind = Kind::ExistingDirectory}); }
Check Check::oneOf(std::vector<std::string> texts) { return Check(Rule{.kind = Kind::OneOfTexts, .texts = std::move(texts)}); }
Check Check::oneOf(std::initializer_list<double> values) { return Check(Rule{.kind = Kind::OneOfNumbers, .values = values}); }

// Records that a text was given, so validatorOf puts it in place of the parser's own wording, even
// when the text is empty.
Check& Check::description(std::string text) {
    rule_.description = std::move(text);
    rule_.describe = true;
    return *this;
}

namespace {

// Turns the parser-free rule into a CLI11 validator. The path kinds start from copies of CLI11's
// global validators, so a description set on one changes that copy alone and not the other options
// that use the same global.
CLI::Validator validatorOf(const Check::Rule& c) {
    CLI::Validator v;
    switch (c.kind) {
    case Check::Kind::Function: v = CLI::Validator(c.fn, c.description, c.name); break;
    case Check::Kind::ExistingPath: v = CLI::Validator(CLI::ExistingPath); break;
    case Check::Kind::ExistingFile: v = CLI::Validator(CLI::ExistingFile); break;
    case Check::Kind::ExistingDirectory: v = CLI::Validator(CLI::ExistingDirectory); break;
    case Check::Kind::OneOfTexts: v = CLI::IsMember(c.texts); break;
    case Check::Kind::OneOfNumbers: v = CLI::IsMember(c.values); break;
    }
    // A Function rule already got its description through the constructor above. For the other
    // kinds the parser's own description stays unless the rule carries one.
    if (c.describe && c.kind != Check::Kind::Function) v.description(c.description);
    return v;
}

// A command's own usage error, as the parser reports its own.
template <typename F>
void asParseError(F&& f) {
    // Only UsageError is translated. It becomes a CLI::ParseError, which runTool answers with exit
    // code 2; other exceptions pass through unchanged and end there as exit code 1.
    try {
        f();
    } catch (const UsageError& e) {
        throw CLI::ValidationError(e.what());
    }
}

}  // namespace

Option& Option::required() {
    option_->required();
    return *this;
}
Option& Option::type_name(const std::string& name) {
    option_->type_name(name);
    return *this;
}
// The validator is built here and now, so a change made to the Check afterwards does not reach
// this option.
Option& Option::check(const Check& check) {
    option_->check(validatorOf(check.rule()));
    return *this;
}
// Takes the bound variable's value at this moment as the default shown in the help, so the
// variable must have its default before this call.
Option& Option::capture_default_str() {
    option_->capture_default_str();
    return *this;
}
Option& Option::default_str(const std::string& text) {
    option_->default_str(text);
    return *this;
}
Option& Option::excludes(const Option& other) {
    option_->excludes(other.option_);
    return *this;
}
// CLI11 looks the name up at once and throws when there is no such option, so the needed option
// must be added to the command first.
Option& Option::needs(const std::string& name) {
    option_->needs(name);
    return *this;
}

// The body stands here, where CLI11 is visible, so a value type works only if it is instantiated
// below; another type compiles in a command's file but fails to link. The parser keeps a reference
// to value and writes it while parsing, so the variable must outlive the parse.
template <typename T>
Option Command::add_option(const std::string& name, T& value, const std::string& description) {
    return Option(app_->add_option(name, value, description));
}

template <typename T>
Option Command::add_option_function(const std::string& name, std::function<void(const T&)> fn,
                                    const std::string& description) {
    return Option(app_->add_option_function<T>(
        name, [fn = std::move(fn)](const T& v) { asParseError([&] { fn(v); }); }, description));
}

// The value types the commands' options have.
template Option Command::add_option<std::string>(const std::string&, std::string&, const std::string&);
template Option Command::add_option<std::vector<std::string>>(const std::string&, std::vector<std::string>&,
                                                              const std::string&);
template Option Command::add_option<int>(const std::string&, int&, const std::string&);
template Option Command::add_option<unsigned>(const std::string&, unsigned&, const std::string&);
template Option Command::add_option<std::uint64_t>(const std::string&, std::uint64_t&, const std::string&);
template Option Command::add_option<double>(const std::string&, double&, const std::string&);
template Option Command::add_option<float>(const std::string&, float&, const std::string&);
template Option Command::add_option_function<std::string>(const std::string&, std::function<void(const std::string&)>,
                                                          const std::string&);
template Option Command::add_option_function<int>(const std::string&, std::function<void(const int&)>,
                                                  const std::string&);

Option Command::add_flag(const std::string& name, bool& value, const std::string& description) {
    return Option(app_->add_flag(name, value, description));
}

// CLI11 calls this at the end of a successful parse, so a command's work runs inside app.parse and
// its exceptions come out of that call.
void Command::callback(std::function<void()> fn) {
    app_->callback([fn = std::move(fn)] { asParseError(fn); });
}

std::size_t Command::count(const std::string& name) const { return app_->count(name); }

Command CommandLine::add_subcommand(const std::string& name, const std::string& description) {
    return Command(app_->add_subcommand(name, description));
}

// --- The tool --------------------------------------------------------------------------------

std::vector<RegisteredCommand>& commandRegistry() {
    // Built on the first call, so a static initialiser in another file can register a command
    // whatever order the files are initialised in.
    static std::vector<RegisteredCommand> registry;
    return registry;
}

// The app keeps references to home, both as the option's variable and in the callback below, so
// home must outlive every parse of app.
void buildApp(CLI::App& app, std::string& home) {
    app.require_subcommand(1);
    app.add_option("--home", home, "Keep records, settings and temporary files under DIR (also $ZQ_HOME)")
        ->envname("ZQ_HOME")
        ->type_name("DIR");
    app.fallthrough();  // --home also after the command's name
    // CLI11 runs this once the options are read and before the callback of the chosen command, so
    // useHome has taken effect when the command starts. It runs without --home too, and then
    // passes home as the environment or the caller set it.
    app.parse_complete_callback([&home] { useHome(home); });
    // Ordering by file and then line makes the help list independent of the order of registration.
    // The pointers point into the registry's vector, so no command may be registered until the
    // loop below has finished, as growth would move the elements.
    std::vector<const RegisteredCommand*> inOrder;
    for (const RegisteredCommand& c : commandRegistry()) inOrder.push_back(&c);
    std::sort(inOrder.begin(), inOrder.end(), [](const RegisteredCommand* a, const RegisteredCommand* b) {
        return std::tie(a->file, a->line) < std::tie(b->file, b->line);
    });
    // This handle is gone when buildApp returns, so a setup function must not keep a reference to
    // it.
    CommandLine commands(app);
    for (const RegisteredCommand* c : inOrder) c->setup(commands);
}

namespace {

// Levenshtein distance with a single row: after round i, row[j] is the cost of turning the first i
// letters of a into the first j of b. For "lst" and "list" the row goes from 0 1 2 3 4 through 1 0
// 1 2 3 and 2 1 1 1 2 to 3 2 2 2 1, so the distance is 1.
std::size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] is the diagonal of the next column and must be saved before it is
            // overwritten.
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// The commands, one a line with their descriptions.
void printCommands(const CLI::App& app) {
    // The filter that accepts everything matters: without an argument get_subcommands returns only
    // the commands found in the parsed line, which is none here. The first pass finds the longest
    // name, to which the second pads the others.
    std::size_t width = 0;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        width = std::max(width, sub->get_name().size());
    std::fprintf(stderr, "Commands:\n");
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        std::fprintf(stderr, "  %-*s  %s\n", static_cast<int>(width), sub->get_name().c_str(),
                     sub->get_description().c_str());
    std::fprintf(stderr, "Run zqecg COMMAND --help for a command's options.\n");
}

}  // namespace

std::string nearestCommand(const CLI::App& app, const std::string& word) {
    std::string best;
    std::size_t bestDistance = 0;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        const std::string& name = sub->get_name();
        std::size_t d = editDistance(word, name);
        // A beginning counts as one error however much is missing, since its plain distance would
        // grow with each missing letter. The empty word begins every name and is left out.
        if (name.rfind(word, 0) == 0 && !word.empty()) d = 1;  // a beginning of the name
        // On a tie the earlier command stays. The limit below is 1 for words of up to five letters
        // and 2 for six to eight.
        if (best.empty() || d < bestDistance) {
            best = name;
            bestDistance = d;
        }
    }
    // Near enough: at most a third of the word's letters wrong.
    return bestDistance <= std::max<std::size_t>(1, word.size() / 3) ? best : "";
}

int runTool(int argc, char** argv) {
    // A file-size limit (ulimit -f) makes a write fail with EFBIG instead of killing the process:
    // the command reports it and removes its temporary file like any other failed write.
    std::signal(SIGXFSZ, SIG_IGN);
    CLI::App app{"zqecg - the ZQ ECG kit on the command line"};
    std::string home;
    buildApp(app, home);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // No command, or one the tool does not have: say which, and list the commands.
        const std::vector<std::string> left = app.remaining();
        // All three conditions are needed. A wrong option inside a known command, or an unknown
        // option such as "--bogus" in first place, goes to CLI11's own message below instead of
        // the list of commands.
        const bool noCommand = app.get_subcommands().empty() &&
                               (dynamic_cast<const CLI::RequiredError*>(&e) || dynamic_cast<const CLI::ExtrasError*>(&e)) &&
                               (left.empty() || left.front().rfind('-', 0) != 0);
        if (noCommand) {
            if (left.empty()) {
                std::fprintf(stderr, "zqecg: a command is required\n");
            } else {
                const std::string near = nearestCommand(app, left.front());
                std::fprintf(stderr, "zqecg: there is no command \"%s\"%s\n", left.front().c_str(),
                             near.empty() ? "" : (" (did you mean \"" + near + "\"?)").c_str());
            }
            printCommands(app);
            return 2;
        }
        int rc = app.exit(e);  // prints the help or the error
        // A request for help also arrives as a ParseError, with code 0. CLI11's various error
        // codes are all folded into 2.
        return rc == 0 ? 0 : 2;
    } catch (const std::exception& e) {
        std::cerr << "zqecg: " << e.what() << "\n";
        return 1;
    }
    // Whatever a command left in standard output's buffer must get out too.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::cerr << "zqecg: cannot write standard output\n";
        return 1;
    }
    return 0;
}

}  // namespace zq::tool
