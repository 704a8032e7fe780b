// quorbel: the command-line host of libquorbel.so. It fills a cache directory the way a
// downloading program would, and shows what a cache directory holds.
#include <cstdio>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "exit_codes.h"
#include "host_session.h"

namespace {

std::string DefaultsText() {
  return "Cache directory: --cache DIR, else $XDG_CACHE_HOME/quorbel, else ~/.cache/quorbel;\n"
         "it is created on first use. Library: --lib PATH, else libquorbel.so beside the\n"
         "program, then in the installed library directory, then on the loader's path.\n"
         "--size is the limit put and demo keep the cache under (least recently used files\n"
         "go first); ls, show and get change nothing unless --size is given.\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qbcli;
  InstallInterruptHandler();

  CLI::App app{"quorbel: fill and inspect a Quorbel piece cache.", "quorbel"};
  app.require_subcommand(1, 1);
  app.fallthrough();  // global options may also follow the command
  app.footer(DefaultsText() + ExitCodeHelp());

  GlobalOptions global;
  app.add_option("--cache", global.cache, "cache directory")->type_name("DIR");
  CLI::Option* size_option =
      app.add_option("--size", global.size_mb, "cache size limit in megabytes (default 600)")
          ->type_name("MB");
  app.add_option("--lib", global.library, "the library to load")->type_name("PATH");

  const std::string sizes_help =
      " (default 262144 = 256 KiB pieces, 4 pieces per check chunk; K and M suffixes "
      "accepted)";
  std::string file;
  std::string key;
  std::string out;
  Layout layout;
  bool shuffle = false;
  bool partial = false;
  bool json = false;

  auto add_layout = [&](CLI::App* command) {
    command->add_option("--piece-size", layout.piece_size, "bytes per piece (default 256K)")
        ->type_name("N")
        ->transform(CLI::AsSizeValue(false));
    command->add_option("--chunk-pieces", layout.chunk_pieces, "pieces per check chunk (default 4)")
        ->type_name("N");
  };

  CLI::App* put = app.add_subcommand(
      "put", "cache FILE the way a download fills it; prints its key" + sizes_help);
  put->add_option("FILE", file, "the file to cache")->required();
  add_layout(put);
  put->add_flag("--shuffle", shuffle, "write the pieces in random order, like a swarm");

  CLI::App* get = app.add_subcommand("get", "write the cached bytes of KEY");
  get->add_option("KEY", key, "40 hexadecimal digits")->required();
  get->add_option("-o,--output", out, "output file (default: standard output)")->type_name("OUT");
  get->add_flag("--partial", partial, "write the leading present pieces of an incomplete file");

  CLI::App* ls = app.add_subcommand("ls", "list the cached files: pieces present, state");
  ls->add_flag("--json", json, "JSON output");

  CLI::App* show = app.add_subcommand("show", "draw the piece map of KEY");
  show->add_option("KEY", key, "40 hexadecimal digits")->required();
  show->add_flag("--json", json, "JSON output");

  CLI::App* hash = app.add_subcommand(
      "hash", "print the key of FILE without touching the cache" + sizes_help);
  hash->add_option("FILE", file, "the file")->required();
  add_layout(hash);

  CLI::App* demo = app.add_subcommand(
      "demo", "show the cache at work: shuffled pieces, a failed check, completion, "
              "read-back, list, eviction");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? kExitOk : kExitUsage;
  }
  global.size_given = size_option->count() != 0;

  try {
    if (*put) return RunPut(global, file, layout, shuffle);
    if (*get) return RunGet(global, key, out, partial);
    if (*ls) return RunList(global, json);
    if (*show) return RunShow(global, key, json);
    if (*hash) return RunHash(file, layout);
    if (*demo) return RunDemo(global);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorbel: error: %s\n", e.what());
    return kExitInternal;
  }
  return kExitUsage;
}
