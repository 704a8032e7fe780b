#include "cli.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "exit_codes.h"
#include "output.h"
#include "quorbel/host/cache_settings.h"
#include "quorbel/quorbel.h"
#include "quorbel/version.h"
#include "units.h"

namespace qbcli {
namespace {

struct CommandInfo {
  const char* name;
  const char* summary;
};

// Every command, in the order help lists them.
const CommandInfo kCommands[] = {
    {"put", "cache FILE the way a download fills it; prints its key"},
#ifdef QUORBEL_CLI_NETWORK
    {"fetch", "download a file from its mirrors into the cache, verified"},
#endif
    {"get", "write the cached bytes of KEY (-o OUT, or -o - for standard output)"},
#ifdef QUORBEL_CLI_NETWORK
    {"serve", "serve the cache's verified files over HTTP"},
#endif
    {"ls", "list the cached files: size, pieces, state, last use"},
    {"show", "one file: size, layout, state, last use, piece map"},
    {"stats", "totals: files, bytes, the limit and its use, states, oldest and newest use"},
    {"verify", "check each KEY, or every file, against its key"},
    {"rm", "remove each KEY from the cache"},
    {"clear", "remove every file from the cache (asks first, or --yes)"},
    {"limit", "show the size limit kept with the cache, or store SIZE as it"},
    {"hash", "print the key of FILE (--metalink: a Metalink), touching no cache"},
    {"demo", "the cache at work in a minute: pieces, a failed check, eviction"},
    {"help", "help on a command, or 'help exit-codes'"},
};

// Global options that take a value, so that the command word can be found before
// CLI11 parses (to name an unknown command, and for help and --version).
const char* const kValueOptions[] = {"--cache", "--size", "--lib"};

const char* const kFooter =
#ifndef QUORBEL_CLI_NETWORK
    "This build has no fetch, serve or hash --metalink (no libcurl, pugixml, Beast).\n"
#endif
    "SIZE: a whole number of MiB, or with K, M or G (binary units): 512M, 2G.\n"
    "The cache: --cache DIR, else $XDG_CACHE_HOME/quorbel, else ~/.cache/quorbel.\n"
    "More: quorbel help COMMAND, quorbel help exit-codes, man quorbel.";

std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool IsCommand(const std::string& word) {
  return std::any_of(std::begin(kCommands), std::end(kCommands),
                     [&](const CommandInfo& c) { return word == c.name; });
}

// "unknown command 'lss'; did you mean 'ls'?"
int UnknownCommand(const std::string& word) {
#ifndef QUORBEL_CLI_NETWORK
  if (word == "fetch" || word == "serve") {
    PrintError("'%s' is not in this build of quorbel: it needs libcurl, pugixml and Boost.Beast, "
               "which this platform's build goes without",
               word.c_str());
    return kExitUsage;
  }
#endif
  const CommandInfo* best = nullptr;
  std::size_t best_distance = 0;
  for (const CommandInfo& command : kCommands) {
    const std::size_t distance = EditDistance(word, command.name);
    if (best == nullptr || distance < best_distance) {
      best = &command;
      best_distance = distance;
    }
  }
  const bool close = best_distance <= std::max<std::size_t>(1, std::strlen(best->name) / 2) &&
                     best_distance < word.size();
  if (close) {
    PrintError("unknown command '%s'; did you mean '%s'?", word.c_str(), best->name);
  } else {
    PrintError("unknown command '%s'; 'quorbel help' lists the commands", word.c_str());
  }
  return kExitUsage;
}

// The first word that is neither an option nor a global option's value; empty when
// there is none. *version: --version comes anywhere before "--".
std::string CommandWord(int argc, char** argv, bool* version) {
  std::string word;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    if (arg == "--version") *version = true;
    if (!word.empty()) continue;
    if (arg.empty() || arg[0] != '-') {
      word = arg;
    } else if (std::find(std::begin(kValueOptions), std::end(kValueOptions), arg) !=
               std::end(kValueOptions)) {
      ++i;
    }
  }
  return word;
}

// The options whose values the program reads itself, in one unit family.
struct RawOptions {
  std::string size;
  std::string piece_size;
  std::string limit;
  std::vector<std::string> keys;
  std::vector<std::string> urls;
  std::string help_topic;
  bool yes = false;
  bool json = false;
  bool metalink = false;
};

bool ParseLimitSize(const std::string& option, const std::string& text, std::uint64_t* bytes) {
  std::string error;
  if (!ParseSize(text, kMiB, bytes, &error)) {
    PrintError("%s: %s", option.c_str(), error.c_str());
    return false;
  }
  if (*bytes % kMiB != 0) {
    PrintError("%s: %s is not a whole number of MiB, the unit the cache counts its limit in",
               option.c_str(), text.c_str());
    return false;
  }
  if (*bytes > quorbel::host::kMaxSizeLimit) {
    PrintError("%s: %s is more than the largest limit, 4294967295 MiB", option.c_str(),
               text.c_str());
    return false;
  }
  return true;
}

bool ParsePieceSize(const std::string& text, std::uint32_t* piece_size) {
  std::uint64_t bytes = 0;
  std::string error;
  if (!ParseSize(text, 1, &bytes, &error)) {
    PrintError("--piece-size: %s", error.c_str());
    return false;
  }
  if (bytes > 0xffffffffull) {
    PrintError("--piece-size: %s is more than 4 GiB - 1 byte", text.c_str());
    return false;
  }
  *piece_size = static_cast<std::uint32_t>(bytes);
  return true;
}

class CommandLine {
 public:
  CommandLine() : app_("quorbel: fill, inspect and look after a Quorbel piece cache.", "quorbel") {
    app_.require_subcommand(0, 1);
    app_.fallthrough();  // global options may also follow the command
    app_.add_option("--cache", global_.cache, "the cache directory")->type_name("DIR");
    size_option_ = app_.add_option("--size", raw_.size,
                                   "the size limit for this command only (see limit)")
                       ->type_name("SIZE");
    app_.add_option("--lib", global_.library, "the library to load")->type_name("PATH");
    app_.add_flag("-q,--quiet", global_.quiet, "errors only: no progress, no notes");
    app_.add_flag("--version", "print the version and exit");
    AddCommands();
    app_.footer(kFooter);
    app_.get_formatter()->label("SUBCOMMAND", "COMMAND");
    app_.get_formatter()->label("Positionals", "Arguments");
  }

  int Run(int argc, char** argv) {
    bool version = false;
    const std::string word = CommandWord(argc, argv, &version);
    if (version) {
      std::printf("quorbel %s (module interface %d)\n", QUORBEL_VERSION_STRING,
                  MODULE_INTERFACE_VERSION);
      return kExitOk;
    }
    if (!word.empty() && !IsCommand(word)) return UnknownCommand(word);
    try {
      app_.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
      std::fputs(app_.help().c_str(), stdout);
      return kExitOk;
    } catch (const CLI::ParseError& e) {
      PrintError("%s", e.what());
      const CLI::App* command = Selected();
      std::fprintf(stderr, "quorbel: 'quorbel help%s%s' shows the options\n", command ? " " : "",
                   command ? command->get_name().c_str() : "");
      return kExitUsage;
    }
    if (word.empty()) {
      if (argc > 1) {
        PrintError("no command given; 'quorbel help' lists the commands");
      } else {
        std::fputs(app_.help().c_str(), stdout);
      }
      return kExitUsage;
    }
    return Dispatch(word);
  }

 private:
  const CLI::App* Selected() const {
    for (const CLI::App* command : app_.get_subcommands()) return command;
    return nullptr;
  }

  CLI::App* Add(const char* name) {
    const CommandInfo* info = std::find_if(std::begin(kCommands), std::end(kCommands),
                                           [&](const CommandInfo& c) { return std::strcmp(c.name, name) == 0; });
    CLI::App* command = app_.add_subcommand(name, info->summary);
    command->group("Commands");
    return command;
  }

  void AddLayout(CLI::App* command) {
    command->add_option("--piece-size", raw_.piece_size,
                        "bytes per piece, or with K, M (default 256K)")
        ->type_name("N");
    command->add_option("--chunk-pieces", put_.layout.chunk_pieces,
                        "pieces per check chunk (default 4)")
        ->type_name("N");
  }

  void AddCommands() {
    CLI::App* put = Add("put");
    put->add_option("FILE", put_.file, "the file to cache")->required()->type_name("");
    AddLayout(put);
    put->add_flag("--shuffle", put_.shuffle, "write the pieces in random order, like a swarm");
    put->add_flag("--json", raw_.json, "print the result as JSON");

#ifdef QUORBEL_CLI_NETWORK
    CLI::App* fetch = Add("fetch");
    fetch->add_option("SOURCE", fetch_.sources,
                      "a Metalink 4 file, or http(s) URLs of one file's mirrors")
        ->required()
        ->type_name("");
    fetch->add_option("--key", fetch_.key, "with URLs: the file's key, in the layout below")
        ->type_name("KEY");
    AddLayout(fetch);
    fetch->add_option("-j,--connections", fetch_.connections,
                      "connections at once, over the mirrors (default 8)")
        ->type_name("N");
    fetch->add_option("--serve", fetch_.serve,
                      "serve it over HTTP while it downloads (HOST:PORT)")
        ->type_name("ADDR");
    fetch->add_flag("--json", raw_.json, "print the result as JSON");
#endif

    CLI::App* get = Add("get");
    get->add_option("KEY", get_.key, "40 hexadecimal digits")->required()->type_name("");
    get->add_option("-o,--output", get_.out, "the output file; - for standard output")
        ->type_name("OUT");
    get->add_flag("--partial", get_.partial,
                  "write the leading present pieces of an incomplete file");

#ifdef QUORBEL_CLI_NETWORK
    Add("serve")
        ->add_option("--listen", listen_, "HOST:PORT to listen on (default 127.0.0.1:8720)")
        ->type_name("ADDR");
#endif

    Add("ls")->add_flag("--json", raw_.json, "JSON output");

    CLI::App* show = Add("show");
    show->add_option("KEY", get_.key, "40 hexadecimal digits")->required()->type_name("");
    show->add_flag("--json", raw_.json, "JSON output");

    Add("stats")->add_flag("--json", raw_.json, "JSON output");

    CLI::App* verify = Add("verify");
    verify->add_option("KEY", raw_.keys, "keys to check (default: every file)")->type_name("");
    verify->add_flag("--json", raw_.json, "JSON output");

    Add("rm")->add_option("KEY", raw_.keys, "keys to remove")->required()->type_name("");
    Add("clear")->add_flag("-y,--yes", raw_.yes, "do not ask");

    CLI::App* limit = Add("limit");
    limit->add_option("SIZE", raw_.limit, "the limit to store, e.g. 2G")->type_name("");
    limit->add_flag("--json", raw_.json, "JSON output");

    CLI::App* hash = Add("hash");
    hash->add_option("FILE", put_.file, "the file")->required()->type_name("");
    AddLayout(hash);
#ifdef QUORBEL_CLI_NETWORK
    hash->add_option("URL", raw_.urls, "with --metalink: URLs of mirrors of FILE")->type_name("");
    hash->add_flag("--metalink", raw_.metalink,
                   "write a Metalink 4 of FILE on standard output");
#endif

    Add("demo");
    Add("help")->add_option("COMMAND", raw_.help_topic, "a command, or exit-codes")->type_name("");
  }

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
    } else if (IsCommand(raw_.help_topic)) {
      std::fputs(app_.get_subcommand(raw_.help_topic)->help("quorbel").c_str(), stdout);
    } else {
      return UnknownCommand(raw_.help_topic);
    }
    return kExitOk;
  }

  int Dispatch(const std::string& command) {
    if (command == "help") return Help();
    SetQuiet(global_.quiet);
    if (app_.get_option("--cache")->count() != 0 && global_.cache.empty()) {
      PrintError("--cache is empty (an unset variable?); name the cache directory");
      return kExitUsage;
    }
    if (size_option_->count() != 0) {
      std::uint64_t bytes = 0;
      if (!ParseLimitSize("--size", raw_.size, &bytes)) return kExitUsage;
      global_.size = bytes;
    }
    if (!raw_.piece_size.empty() && !ParsePieceSize(raw_.piece_size, &put_.layout.piece_size)) {
      return kExitUsage;
    }
    put_.json = raw_.json;
    if (command == "put") return RunPut(global_, put_);
    if (command == "get") return RunGet(global_, get_);
    if (command == "ls") return RunList(global_, raw_.json);
    if (command == "show") return RunShow(global_, get_.key, raw_.json);
    if (command == "stats") return RunStats(global_, raw_.json);
    if (command == "verify") return RunVerify(global_, raw_.keys, raw_.json);
    if (command == "rm") return RunRemove(global_, raw_.keys);
    if (command == "clear") return RunClear(global_, raw_.yes);
    if (command == "hash") {
#ifdef QUORBEL_CLI_NETWORK
      if (raw_.metalink) return RunHashMetalink(global_, put_.file, put_.layout, raw_.urls);
      if (!raw_.urls.empty()) {
        PrintError("hash takes one FILE; URLs go with --metalink");
        return kExitUsage;
      }
#endif
      return RunHash(global_, put_.file, put_.layout);
    }
#ifdef QUORBEL_CLI_NETWORK
    if (command == "fetch") {
      fetch_.layout = put_.layout;
      fetch_.json = raw_.json;
      return RunFetch(global_, fetch_);
    }
    if (command == "serve") return RunServe(global_, listen_);
#endif
    if (command == "demo") return RunDemo(global_);
    if (command == "limit") {
      std::optional<std::uint64_t> size;
      if (!raw_.limit.empty()) {
        std::uint64_t bytes = 0;
        if (!ParseLimitSize("limit", raw_.limit, &bytes)) return kExitUsage;
        size = bytes;
      }
      return RunLimit(global_, size, raw_.json);
    }
    return kExitUsage;
  }

  CLI::App app_;
  CLI::Option* size_option_ = nullptr;
  GlobalOptions global_;
  RawOptions raw_;
  PutOptions put_;
  GetOptions get_;
  FetchOptions fetch_;
  std::string listen_;
};

}  // namespace

int RunCommandLine(int argc, char** argv) {
  CommandLine command_line;
  return command_line.Run(argc, argv);
}

}  // namespace qbcli
