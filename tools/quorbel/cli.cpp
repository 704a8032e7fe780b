/*
 * Turns the arguments into one call of a Run function for the chosen command and returns its exit
 * code. CommandLine first scans argv itself, for the command word and --version and then for
 * option names it does not know, so that those mistakes get messages of their own. What passes
 * goes to CLI11, which fills the option structures held as members; Dispatch then converts the
 * sizes kept as text and calls the method named in the command's table entry. That one table also
 * drives the subcommand set-up, the lookup by name and the suggestions. Several commands share the
 * same option members, which works because a command line selects at most one command.
 */
#include "cli.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "exit_codes.h"
#include "host_session.h"
#include "output.h"
#include "quorbel/host/cache_settings.h"
#include "quorbel/quorbel.h"
#include "quorbel/version.h"
#include "units.h"

namespace qbcli {
namespace {

// Global options that take a value, so that the command word can be found before
// CLI11 parses (to name an unknown command or option, and for help and --version).
const char* const kValueOptions[] = {"--cache", "--size", "--lib"};

// Adjacent literals join into one string, so the conditional first line just drops out of a build
// with network support.
const char* const kFooter =
#ifndef QUORBEL_CLI_NETWORK
    "This build has no fetch, serve or hash --metalink (no libcurl, pugixml, Beast).\n"
#endif
    "SIZE: MiB, or with K, M or G (binary units), decimals too: 512M, 1.5G.\n"
    "Cache: --cache DIR, $QUORBEL_CACHE, $XDG_CACHE_HOME/quorbel, ~/.cache/quorbel.\n"
    "More: quorbel help COMMAND, quorbel help exit-codes, man quorbel.";

// The help's columns: names this wide, then the description, within 80 columns.
constexpr std::size_t kHelpNameColumn = 22;

// Edits (insert, delete, replace, swap two neighbours) from a to b.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b. Row 0 and
  // column 0 are the cases with one side empty: j inserts or i deletes.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // In order: delete a's last character, insert b's last one, or keep or replace it, which
      // costs nothing when the two are equal.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // The swap of neighbours: 'jsno' against 'json' costs d[2][2] + 1 = 1 here, where two
      // replacements would make it 2. The tests for i > 1 and j > 1 come first because the
      // unsigned indexes would wrap below zero.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The candidate nearest to word, when it is near enough to be what was meant (about
// half of it right); null otherwise.
const std::string* Nearest(const std::string& word, const std::vector<std::string>& candidates) {
  // The result points into candidates, so the caller's vector must outlive it.
  const std::string* best = nullptr;
  std::size_t best_distance = 0;
  for (const std::string& candidate : candidates) {
    const std::size_t distance = EditDistance(word, candidate);
    // Strictly less, so that of equally near candidates the first in the list wins.
    if (best == nullptr || distance < best_distance) {
      best = &candidate;
      best_distance = distance;
    }
  }
  if (best == nullptr) return nullptr;
  // 'lss' is 1 away from 'ls', within max(1, 2 / 2) = 1 and below its own length 3, so it is
  // close. 'l' is also 1 away from 'ls', but that is not below its length 1: a word of which
  // nothing need be right suggests nothing.
  const bool close = best_distance <= std::max<std::size_t>(1, best->size() / 2) &&
                     best_distance < word.size();
  return close ? best : nullptr;
}

// The same for an option, its dashes left out of the comparison.
const std::string* NearestOption(const std::string& option, const std::vector<std::string>& names) {
  auto bare = [](const std::string& name) { return name.substr(name.find_first_not_of('-')); };
  // Compared with their dashes, short names would look nearer to each other than they are. The
  // bare names keep the order of names, so an index in one is valid in the other.
  std::vector<std::string> bare_names;
  for (const std::string& name : names) bare_names.push_back(bare(name));
  const std::string* best = Nearest(bare(option), bare_names);
  // best points into bare_names, which is destroyed on return; its offset is turned into a pointer
  // into the caller's names, dashes included.
  return best == nullptr ? nullptr : &names[static_cast<std::size_t>(best - bare_names.data())];
}

// Shared by --size and the SIZE of limit: option is only the label for the messages. A number
// without a unit counts MiB. On false the reason has been printed and bytes may already have been
// written, so callers must not use it.
bool ParseLimitSize(const std::string& option, const std::string& text, std::uint64_t* bytes) {
  std::string error;
  if (!ParseSize(text, kMiB, bytes, &error)) {
    PrintError("%s: %s", option.c_str(), error.c_str());
    return false;
  }
  // 1.5G is 1536 MiB and passes; 1.5M leaves half a MiB over and is refused rather than rounded.
  if (*bytes % kMiB != 0) {
    PrintError("%s: %s is not a whole number of MiB, the unit the cache counts its limit in",
               option.c_str(), text.c_str());
    return false;
  }
  // The message spells the largest limit out in MiB, so it has to change together with
  // kMaxSizeLimit.
  if (*bytes > quorbel::host::kMaxSizeLimit) {
    PrintError("%s: %s is more than the largest limit, 4294967295 MiB", option.c_str(),
               text.c_str());
    return false;
  }
  return true;
}

// Unlike the limits, a number without a unit counts bytes here: 262144 and 256K are the same piece
// size.
bool ParsePieceSize(const std::string& text, std::uint32_t* piece_size) {
  std::uint64_t bytes = 0;
  std::string error;
  if (!ParseSize(text, 1, &bytes, &error)) {
    PrintError("--piece-size: %s", error.c_str());
    return false;
  }
  // Checked before the value is narrowed to 32 bits: 4G is 4294967296, which the cast would turn
  // into 0.
  if (bytes > 0xffffffffull) {
    PrintError("--piece-size: %s is more than 4 GiB - 1 byte", text.c_str());
    return false;
  }
  *piece_size = static_cast<std::uint32_t>(bytes);
  return true;
}

// The options whose values the program reads itself, in one unit family.
struct RawOptions {
  // Dispatch converts size and piece_size, and Limit converts limit; until then an empty text
  // stands for the default or for no value.
  std::string size;
  std::string piece_size;
  std::string limit;
  // Filled by both verify and rm. For verify an empty list means every file.
  std::vector<std::string> keys;
  std::vector<std::string> urls;
  std::string help_topic;
  bool yes = false;
  bool dry_run = false;
  bool json = false;
  bool metalink = false;
};

// The options registered with CLI11 refer to this object's members and write into them during
// parse, so the object must stay where it was built until the command has run.
class CommandLine {
 public:
  CommandLine() : app_("quorbel: fill, inspect and look after a Quorbel piece cache.", "quorbel") {
    // No command at all is let through, so that Run can answer that case itself; two commands are
    // refused by the parser.
    app_.require_subcommand(0, 1);
    app_.fallthrough();  // global options may also follow the command
    app_.add_option("--cache", global_.cache, "the cache directory")->type_name("DIR");
    // The option is kept because Dispatch has to tell an empty --size from an absent one, which
    // the text alone cannot show.
    size_option_ = app_.add_option("--size", raw_.size,
                                   "the size limit for this command only (see limit)")
                       ->type_name("SIZE");
    app_.add_option("--lib", global_.library, "the library to load")->type_name("PATH");
    app_.add_flag("-q,--quiet", global_.quiet, "errors only: no progress, no notes");
    app_.add_flag("--version", "print the program's and the library's versions");
    // CLI11 copies settings such as fallthrough and the footer into a subcommand when it is added.
    // So fallthrough has to be set before this call, while the footer, set after it, stays out of
    // the commands' own help. The formatter is a shared object, so the labels and the column width
    // below reach the commands too.
    AddCommands();
    app_.footer(kFooter);
    app_.get_formatter()->label("SUBCOMMAND", "COMMAND");
    app_.get_formatter()->label("Positionals", "Arguments");
    app_.get_formatter()->column_width(kHelpNameColumn);
  }

  int Run(int argc, char** argv) {
    bool version = false;
    const std::string word = CommandWord(argc, argv, &version);
    // Answered before any other check, so --version works even beside an unknown command or
    // option.
    if (version) return PrintVersions(LibraryArgument(argc, argv));
    // For an unknown command word this returns kExitOk once it reaches the word, leaving the next
    // line to report it.
    if (int rc = CheckOptionNames(argc, argv, word); rc != kExitOk) return rc;
    if (!word.empty() && Find(word) == nullptr) return UnknownCommand(word);
    try {
      app_.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
      // CallForHelp derives from ParseError, so its handler has to stand first. help() follows the
      // command already selected: 'quorbel ls --help' prints the help of ls.
      std::fputs(app_.help().c_str(), stdout);
      return kExitOk;
    } catch (const CLI::ParseError& e) {
      PrintError("%s", e.what());
      // Null when the parser failed before it reached a command; the hint then shortens to
      // 'quorbel help'.
      const CLI::App* command = Selected();
      std::fprintf(stderr, "quorbel: 'quorbel help%s%s' shows the options\n", command ? " " : "",
                   command ? command->get_name().c_str() : "");
      return kExitUsage;
    }
    if (word.empty()) {
      // Options without a command are a mistake worth an error; a bare 'quorbel' gets the help on
      // standard output. Both end with the usage code.
      if (argc > 1) {
        PrintError("no command given; 'quorbel help' lists the commands");
      } else {
        std::fputs(app_.help().c_str(), stdout);
      }
      return kExitUsage;
    }
    // Find cannot return null here: an unknown word has already returned above.
    return Dispatch(*Find(word));
  }

 private:
  // One command: its name and summary (help lists them in this order), the options it
  // takes and what runs it. The one list of the program's commands.
  struct Command {
    const char* name;
    const char* summary;
    // Registers the command's options with its subcommand; null for a command that takes none.
    void (CommandLine::*add_options)(CLI::App*);
    int (CommandLine::*run)();
  };
  // The array's size is known only at its definition below the class, so the functions that loop
  // over it are defined after that.
  static const Command kCommands[];
  void AddCommands();

  static const Command* Find(const std::string& name);
  // "unknown command 'lss'; did you mean 'ls'?"
  static int UnknownCommand(const std::string& word);

  // The value of --lib (as --lib PATH or --lib=PATH) before "--"; empty without one.
  static std::string LibraryArgument(int argc, char** argv) {
    // Read by hand because --version is answered without parsing. The last --lib wins, and one at
    // the very end without a value is passed over.
    std::string library;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--") break;
      if (arg == "--lib" && i + 1 < argc) {
        library = argv[++i];
      } else if (arg.rfind("--lib=", 0) == 0) {
        library = arg.substr(6);
      }
    }
    return library;
  }

  // "quorbel 0.2.0 (module interface 6)", then the loaded library's own version and
  // where it was loaded from, asked of the library itself: the two may differ.
  static int PrintVersions(const std::string& library) {
    std::printf("quorbel %s (module interface %d)\n", QUORBEL_VERSION_STRING,
                MODULE_INTERFACE_VERSION_6);
    std::string version;
    std::string path;
    std::string error;
    if (!LibraryVersion(library, &version, &path, &error)) {
      // Standard output may be buffered while the error is not; flushing keeps the program's own
      // version ahead of the error when both go to one place.
      std::fflush(stdout);
      PrintError("%s", error.c_str());
      return kExitLibrary;
    }
    std::printf("library %s (%s)\n", version.c_str(), path.c_str());
    return FinishOutput();
  }

  // The first word that is neither an option nor a global option's value; empty when
  // there is none. *version: --version comes anywhere before "--".
  static std::string CommandWord(int argc, char** argv, bool* version) {
    std::string word;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--") break;
      if (arg == "--version") *version = true;
      // The scan goes on after the word is found, since --version may still follow it.
      if (!word.empty()) continue;
      if (arg.empty() || arg[0] != '-') {
        word = arg;
      } else if (std::find(std::begin(kValueOptions), std::end(kValueOptions), arg) !=
                 std::end(kValueOptions)) {
        // In '--cache put ls' this skips 'put', so the word is 'ls'. '--cache=put' holds its value
        // in the same argument and needs no skip.
        ++i;
      }
    }
    return word;
  }

  // Every option name the command line may use at this point: the global options, and
  // after the command word those of the command.
  static void AddNames(const CLI::App& app, std::vector<std::string>* names,
                       std::vector<const CLI::Option*>* options) {
    for (const CLI::Option* option : app.get_options()) {
      // Positional arguments have no dashed name to be mistyped.
      if (option->get_positional()) continue;
      for (const std::string& name : option->get_lnames()) names->push_back("--" + name);
      for (const std::string& name : option->get_snames()) names->push_back("-" + name);
      // The option is pushed once for each of its names, so that names[i] always belongs to
      // options[i]. CheckOptionNames relies on the two lists staying parallel.
      for (std::size_t i = 0; i < option->get_lnames().size() + option->get_snames().size(); ++i) {
        options->push_back(option);
      }
    }
  }

  // An option the program does not have is named, with the one nearest to it when
  // there is one, before anything runs: "unknown option '--jsno' for ls; did you mean
  // '--json'?". Values of options that take one are passed over.
  int CheckOptionNames(int argc, char** argv, const std::string& word) {
    std::vector<std::string> names;
    std::vector<const CLI::Option*> options;
    // Only the global options are known at first. The command's own are added when the scan passes
    // its word, so one placed too early counts as unknown and gets the message about its place.
    AddNames(app_, &names, &options);
    bool after_command = false;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--") break;
      // A lone '-' is an argument, as in '-o -', not an option.
      if (arg.size() < 2 || arg[0] != '-') {
        // An unknown command is named as such, whatever follows it.
        if (!after_command && arg == word && Find(word) == nullptr) return kExitOk;
        if (!after_command && arg == word) {
          after_command = true;
          AddNames(*app_.get_subcommand(word), &names, &options);
        }
        continue;
      }
      // "--name=value" and "-jVALUE" name the option before the value.
      const bool long_form = arg[1] == '-';
      // '--size=2G' gives '--size' with an inline value and '-j4' gives '-j' with one. '--json'
      // has no '=', so the whole argument is the name and no value is inline.
      const std::string name = long_form ? arg.substr(0, arg.find('=')) : arg.substr(0, 2);
      const bool inline_value = long_form ? name.size() != arg.size() : arg.size() > 2;
      const auto known = std::find(names.begin(), names.end(), name);
      if (known != names.end()) {
        const CLI::Option* option = options[static_cast<std::size_t>(known - names.begin())];
        // Flags have a type size of 0. For other options the next argument is the value and is
        // skipped, so a value that begins with a dash is not taken for an unknown option.
        if (option->get_type_size() != 0 && !inline_value) ++i;
        continue;
      }
      // A negative number where a command takes arguments is left to the command.
      if (!long_form && std::isdigit(static_cast<unsigned char>(arg[1]))) continue;
      const std::string where = after_command ? " for " + word : std::string();
      // As in 'quorbel --json ls': the name is right and only its place is wrong, so a spelling
      // suggestion would mislead.
      if (!after_command && Find(word) != nullptr &&
          app_.get_subcommand(word)->get_option_no_throw(name) != nullptr) {
        PrintError("%s is an option of %s: it comes after the command", name.c_str(),
                   word.c_str());
      } else if (const std::string* best = NearestOption(name, names)) {
        PrintError("unknown option '%s'%s; did you mean '%s'?", name.c_str(), where.c_str(),
                   best->c_str());
      } else {
        PrintError("unknown option '%s'%s; 'quorbel help%s%s' shows the options", name.c_str(),
                   where.c_str(), after_command ? " " : "", after_command ? word.c_str() : "");
      }
      return kExitUsage;
    }
    return kExitOk;
  }

  // Called without arguments, get_subcommands lists the commands found while parsing, not those
  // registered; there is at most one.
  const CLI::App* Selected() const {
    for (const CLI::App* command : app_.get_subcommands()) return command;
    return nullptr;
  }

  // --- the options of each command ----------------------------------------------------

  void AddLayout(CLI::App* command) {
    // The piece size stays text so that it can carry a unit, while CLI11 reads the plain count of
    // chunk pieces directly. Both end up in put_.layout, whichever of the commands with a layout
    // is running.
    command->add_option("--piece-size", raw_.piece_size,
                        "bytes per piece, or with K, M (default 256K)")
        ->type_name("N");
    command->add_option("--chunk-pieces", put_.layout.chunk_pieces,
                        "pieces per check chunk (default 4)")
        ->type_name("N");
  }
  void AddJson(CLI::App* command) { command->add_flag("--json", raw_.json, "JSON output"); }

  void AddPutOptions(CLI::App* put) {
    put->add_option("FILE", put_.file, "the file to cache")->required()->type_name("");
    AddLayout(put);
    put->add_flag("--shuffle", put_.shuffle, "write the pieces in random order, like a swarm");
    AddJson(put);
  }
#ifdef QUORBEL_CLI_NETWORK
  void AddFetchOptions(CLI::App* fetch) {
    fetch->add_option("SOURCE", fetch_.sources,
                      "a Metalink 4 file, or URLs of mirrors of one file")
        ->required()
        ->type_name("");
    // The layout options and --json of fetch land in put_ and raw_; Fetch copies them over before
    // the command runs.
    fetch->add_option("--key", fetch_.key, "with URLs: the file's key, in the layout below")
        ->type_name("KEY");
    AddLayout(fetch);
    fetch->add_option("-j,--connections", fetch_.connections,
                      "connections at once, over the mirrors (default 8)")
        ->type_name("N");
    fetch->add_option("--serve", fetch_.serve, "serve it over HTTP while it downloads")
        ->type_name("ADDR");
    AddJson(fetch);
  }
  void AddServeOptions(CLI::App* serve) {
    serve->add_option("--listen", listen_, "HOST:PORT to listen on (127.0.0.1:8720)")
        ->type_name("ADDR");
  }
#endif
  void AddGetOptions(CLI::App* get) {
    get->add_option("KEY", get_.key, "a key, or a unique prefix of 6 or more digits")
        ->required()
        ->type_name("");
    get->add_option("-o,--output", get_.out, "the output file; - for standard output")
        ->type_name("OUT");
    get->add_flag("--partial", get_.partial, "write the leading present pieces");
  }
  void AddShowOptions(CLI::App* show) {
    // Shares get_.key with the get command.
    show->add_option("KEY", get_.key, "a key, or a unique prefix of 6 or more digits")
        ->required()
        ->type_name("");
    AddJson(show);
  }
  void AddVerifyOptions(CLI::App* verify) {
    verify->add_option("KEY", raw_.keys, "keys to check (default: every file)")->type_name("");
    AddJson(verify);
  }
  void AddRemoveOptions(CLI::App* rm) {
    // Required, unlike the keys of verify: a bare 'rm' is a usage error and never reaches
    // RunRemove with an empty list.
    rm->add_option("KEY", raw_.keys, "keys to remove")->required()->type_name("");
  }
  void AddClearOptions(CLI::App* clear) {
    clear->add_flag("-y,--yes", raw_.yes, "do not ask");
  }
  void AddLimitOptions(CLI::App* limit) {
    // Optional: without SIZE the command shows the limit instead of storing one.
    limit->add_option("SIZE", raw_.limit, "the limit to store, e.g. 2G")->type_name("");
    limit->add_flag("-y,--yes", raw_.yes, "evict without asking");
    limit->add_flag("--dry-run", raw_.dry_run, "only show what SIZE would evict");
    AddJson(limit);
  }
  void AddHashOptions(CLI::App* hash) {
    hash->add_option("FILE", put_.file, "the file")->required()->type_name("");
    AddLayout(hash);
#ifdef QUORBEL_CLI_NETWORK
    // A second argument lands here even without --metalink; Hash then refuses it with a message
    // that says why.
    hash->add_option("URL", raw_.urls, "with --metalink: URLs of mirrors of FILE")->type_name("");
    hash->add_flag("--metalink", raw_.metalink, "write a Metalink 4 of FILE on standard output");
#endif
  }
  void AddHelpOptions(CLI::App* help) {
    help->add_option("COMMAND", raw_.help_topic, "a command, or exit-codes")->type_name("");
  }

  // --- running them -----------------------------------------------------------------

  // The help of the program itself (App::help would give that of the command run,
  // `help`).
  std::string MainHelp() {
    return app_.get_formatter()->make_help(&app_, "quorbel", CLI::AppFormatMode::Normal);
  }

  int Help() {
    if (raw_.help_topic.empty()) {
      std::fputs(MainHelp().c_str(), stdout);
    } else if (raw_.help_topic == "exit-codes") {
      std::fputs(ExitCodeHelp(), stdout);
    } else if (Find(raw_.help_topic) != nullptr) {
      // The argument is put before the command's name, so the usage line reads 'quorbel ls' and
      // not just 'ls'.
      std::fputs(app_.get_subcommand(raw_.help_topic)->help("quorbel").c_str(), stdout);
    } else {
      return UnknownCommand(raw_.help_topic);
    }
    return kExitOk;
  }

  // Runs after a successful parse. The conversions common to several commands happen here, once,
  // so the methods below find global_ and put_ ready to use.
  int Dispatch(const Command& command) {
    // Help goes ahead of the checks, so it is shown even when --size or --cache has an unusable
    // value.
    if (command.run == &CommandLine::Help) return Help();
    SetQuiet(global_.quiet);
    // ResolveCacheDir takes an empty name for no name and falls back to the environment. With
    // --cache "$DIR" and DIR unset, a command such as clear would then work on the default cache
    // instead of the one meant.
    if (app_.get_option("--cache")->count() != 0 && global_.cache.empty()) {
      PrintError("--cache is empty (an unset variable?); name the cache directory");
      return kExitUsage;
    }
    // Tests the count and not the text, so that an empty --size is still handed to the size
    // parser.
    if (size_option_->count() != 0) {
      std::uint64_t bytes = 0;
      if (!ParseLimitSize("--size", raw_.size, &bytes)) return kExitUsage;
      global_.size = bytes;
    }
    // Without --piece-size the layout keeps the value it was constructed with.
    if (!raw_.piece_size.empty() && !ParsePieceSize(raw_.piece_size, &put_.layout.piece_size)) {
      return kExitUsage;
    }
    put_.json = raw_.json;
    return (this->*command.run)();
  }

  int Put() { return RunPut(global_, put_); }
  int Get() { return RunGet(global_, get_); }
  int List() { return RunList(global_, raw_.json); }
  int Show() { return RunShow(global_, get_.key, raw_.json); }
  int Stats() { return RunStats(global_, raw_.json); }
  int Verify() { return RunVerify(global_, raw_.keys, raw_.json); }
  int Remove() { return RunRemove(global_, raw_.keys); }
  int Clear() { return RunClear(global_, raw_.yes); }
  int Demo() { return RunDemo(global_); }
  int Hash() {
#ifdef QUORBEL_CLI_NETWORK
    if (raw_.metalink) return RunHashMetalink(global_, put_.file, put_.layout, raw_.urls);
    // Without this, 'hash a b' would print the key of a and silently drop b.
    if (!raw_.urls.empty()) {
      PrintError("hash takes one FILE; URLs go with --metalink");
      return kExitUsage;
    }
#endif
    return RunHash(global_, put_.file, put_.layout);
  }
#ifdef QUORBEL_CLI_NETWORK
  int Fetch() {
    // Has to happen here and not earlier: the piece size reaches put_.layout only in Dispatch.
    fetch_.layout = put_.layout;
    fetch_.json = raw_.json;
    return RunFetch(global_, fetch_);
  }
  int Serve() { return RunServe(global_, listen_); }
#endif
  int Limit() {
    qbcli::LimitOptions options;
    options.json = raw_.json;
    options.yes = raw_.yes;
    options.dry_run = raw_.dry_run;
    // Without SIZE, options.size stays as constructed. A plain '600' means 600 MiB, as for --size.
    if (!raw_.limit.empty()) {
      std::uint64_t bytes = 0;
      if (!ParseLimitSize("limit", raw_.limit, &bytes)) return kExitUsage;
      options.size = bytes;
    }
    return RunLimit(global_, options);
  }

  CLI::App app_;
  CLI::Option* size_option_ = nullptr;
  GlobalOptions global_;
  RawOptions raw_;
  // Also holds the file for hash and the layout for fetch and hash.
  PutOptions put_;
  GetOptions get_;
  FetchOptions fetch_;
  std::string listen_;
};

// A new command needs its entry here and the two methods it names; help, lookup and suggestions
// follow. ls and stats take nothing but --json, so they name AddJson directly. Dispatch recognises
// help by its run pointer.
const CommandLine::Command CommandLine::kCommands[] = {
    {"put", "cache FILE the way a download fills it; prints its key",
     &CommandLine::AddPutOptions, &CommandLine::Put},
#ifdef QUORBEL_CLI_NETWORK
    {"fetch", "download a file from its mirrors into the cache",
     &CommandLine::AddFetchOptions, &CommandLine::Fetch},
#endif
    {"get", "write the cached bytes of KEY (-o OUT, or -o -)", &CommandLine::AddGetOptions,
     &CommandLine::Get},
#ifdef QUORBEL_CLI_NETWORK
    {"serve", "serve the cache's verified files over HTTP", &CommandLine::AddServeOptions,
     &CommandLine::Serve},
#endif
    {"ls", "list the cached files as their info files say", &CommandLine::AddJson,
     &CommandLine::List},
    {"show", "one file: size, layout, state, last use, piece map", &CommandLine::AddShowOptions,
     &CommandLine::Show},
    {"stats", "totals: files, bytes, the limit's use, states, uses", &CommandLine::AddJson,
     &CommandLine::Stats},
    {"verify", "check each KEY, or every file, against its key", &CommandLine::AddVerifyOptions,
     &CommandLine::Verify},
    {"rm", "remove each KEY from the cache", &CommandLine::AddRemoveOptions, &CommandLine::Remove},
    {"clear", "remove every file from the cache (asks, or --yes)", &CommandLine::AddClearOptions,
     &CommandLine::Clear},
    {"limit", "show the size limit kept with the cache, or store one",
     &CommandLine::AddLimitOptions, &CommandLine::Limit},
    {"hash", "print the key of FILE, or a Metalink of it",
     &CommandLine::AddHashOptions, &CommandLine::Hash},
    {"demo", "the cache at work in a minute", nullptr, &CommandLine::Demo},
    {"help", "help on a command, or 'help exit-codes'", &CommandLine::AddHelpOptions,
     &CommandLine::Help},
};

void CommandLine::AddCommands() {
  for (const Command& command : kCommands) {
    CLI::App* app = app_.add_subcommand(command.name, command.summary);
    // One group for all puts the commands under a single heading in the help.
    app->group("Commands");
    if (command.add_options != nullptr) (this->*command.add_options)(app);
  }
}

const CommandLine::Command* CommandLine::Find(const std::string& name) {
  // The match is exact, with case counting. The pointer goes into the static table, so it stays
  // valid as long as the program runs.
  for (const Command& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

// "unknown command 'lss'; did you mean 'ls'?"
int CommandLine::UnknownCommand(const std::string& word) {
#ifndef QUORBEL_CLI_NETWORK
  // Said before the search for a near name: the user spelled the command correctly, so a
  // suggestion would be wrong.
  if (word == "fetch" || word == "serve") {
    PrintError("'%s' is not in this build of quorbel: it needs libcurl, pugixml and "
               "Boost.Beast, which this platform's build goes without",
               word.c_str());
    return kExitUsage;
  }
#endif
  // best points into this list, so the list has to live until the message is printed.
  std::vector<std::string> names;
  for (const Command& command : kCommands) names.push_back(command.name);
  if (const std::string* best = Nearest(word, names)) {
    PrintError("unknown command '%s'; did you mean '%s'?", word.c_str(), best->c_str());
  } else {
    PrintError("unknown command '%s'; 'quorbel help' lists the commands", word.c_str());
  }
  return kExitUsage;
}

}  // namespace

// Each call builds its own CommandLine, so no option value carries over from one call to the next.
// argv[0] is taken to be the program's name; the scans start at argv[1].
int RunCommandLine(int argc, char** argv) {
  CommandLine command_line;
  return command_line.Run(argc, argv);
}

}  // namespace qbcli
