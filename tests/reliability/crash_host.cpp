// The child host of the crash test. It stores the files of one generation (see
// crash_files.h) through the module, again and again: list, create or reopen every
// file, write the missing pieces across the files in turn, then per file ask for the
// have bitmap and close. It never stops by itself (except after a minute, should its
// parent be gone); the parent kills it.
//
// On descriptor 3 it tells the parent what it has been told by the module, one line
// per fact, each written only after the record arrived:
//   R                 the module is running
//   C <i> <hex>       file i was closed with result 1 holding the have bitmap <hex>
//   V <i>             file i was closed with result 1 holding every piece, and its valid
//                     bitmap was all set
//
// Usage: crash_host <cache directory> <generation> <seed> [<data handle budget>]
//
// Or, for the test of periodic saves: crash_host stream <cache directory>. It creates
// the file StreamFile() and writes its pieces one at a time, in a fixed shuffled order,
// never closing anything, with the periodic saves of QUORBEL_SAVE_SECONDS=1; after the
// record of each write that answered 1 it tells
//   W <i>             piece i was written
// and it paces the writes so that they go on for a few seconds, then waits to be
// killed.
#include <unistd.h>

#include <algorithm>
#include <vector>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "center/file_table.h"
#include "crash_files.h"
#include "harness.h"

using namespace reliability;

namespace {

void Tell(const std::string& line) {
  const std::string text = line + "\n";
  // One write per line, shorter than a pipe's atomic size.
  if (::write(3, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(3);
}

std::string HexBytes(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out.empty() ? "-" : out;
}

int StreamMain(const std::string& dir) {
  // Before the module starts: the interval is read when it does.
  setenv("QUORBEL_SAVE_SECONDS", "1", 1);
  const TestFile f = StreamFile();
  Host h(dir);
  if (!h.ok()) return 4;
  const std::uint32_t open = h.Open(f);
  if (!h.Wait(open) || h.Result(open) != 1) return 5;
  Tell("R");
  std::vector<std::uint32_t> order(f.Pieces());
  for (std::uint32_t i = 0; i < f.Pieces(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (std::uint32_t piece : order) {
    const std::uint32_t id = h.WritePiece(f, piece);
    if (!h.Wait(id)) return 6;
    if (h.Result(id) == 1) Tell("W " + std::to_string(piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(kStreamPaceMs));
  }
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "stream") return StreamMain(argv[2]);
  if (argc != 4 && argc != 5) return 2;
  const std::string dir = argv[1];
  const int generation = std::atoi(argv[2]);
  std::mt19937 rng(static_cast<std::uint32_t>(std::atoi(argv[3])));
  if (argc == 5) quorbel::SetDataHandleBudgetForTesting(std::strtoul(argv[4], nullptr, 10));
  const std::vector<TestFile> files = CrashFiles(generation);

  Host h(dir);
  if (!h.ok()) return 4;
  Tell("R");
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(60);

  // Each round posts the work for every file at once, so the worker spends its time
  // writing, checking and saving rather than in its pause between batches, and a kill
  // mostly lands in the middle of that work.
  struct Posted {
    std::uint32_t open = 0, have = 0, valid = 0;
    std::vector<std::uint32_t> writes, closes;
  };
  std::vector<CBitmapFlags> known_have(files.size());
  while (Clock::now() < give_up) {
    std::vector<std::uint32_t> all = {h.List()};
    std::vector<Posted> posted(files.size());
    std::vector<int> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::shuffle(order.begin(), order.end(), rng);
    // The pieces each file lacked after the last round (all of them at first), written
    // across the files in turn, so that every write is to another file than the one
    // before.
    std::vector<std::vector<std::uint32_t>> missing(files.size());
    for (int index : order) {
      const TestFile& f = files[static_cast<std::size_t>(index)];
      posted[static_cast<std::size_t>(index)].open = h.Open(f);
      const CBitmapFlags& have = known_have[static_cast<std::size_t>(index)];
      std::vector<std::uint32_t>& lacking = missing[static_cast<std::size_t>(index)];
      for (std::uint32_t i = 0; i < f.Pieces(); ++i) {
        if (have.bit_count != f.Pieces() || !have.TestBit(i)) lacking.push_back(i);
      }
      std::shuffle(lacking.begin(), lacking.end(), rng);
    }
    for (std::size_t turn = 0;; ++turn) {
      bool any = false;
      for (int index : order) {
        const std::vector<std::uint32_t>& lacking = missing[static_cast<std::size_t>(index)];
        if (turn >= lacking.size()) continue;
        any = true;
        posted[static_cast<std::size_t>(index)].writes.push_back(
            h.WritePiece(files[static_cast<std::size_t>(index)], lacking[turn]));
      }
      if (!any) break;
    }
    for (int index : order) {
      const TestFile& f = files[static_cast<std::size_t>(index)];
      Posted& p = posted[static_cast<std::size_t>(index)];
      p.have = h.Have(f);
      // The first close saves the info file; a later one saves again what changed
      // since (the read between them is a use).
      for (int c = 0; c < 4; ++c) {
        p.closes.push_back(h.Close(f));
        if (c == 1) h.Read(f, 0, f.piece_size);
      }
      p.valid = h.Valid(f);
      all.push_back(p.valid);
      all.insert(all.end(), p.writes.begin(), p.writes.end());
      all.insert(all.end(), p.closes.begin(), p.closes.end());
      all.push_back(p.open);
      all.push_back(p.have);
    }
    // Now and then a synchronous read on this thread while the worker runs.
    const TestFile& some = files[rng() % files.size()];
    Bytes buffer(some.piece_size);
    h->ReadCacheFileSync(&some.key, 0, some.piece_size, buffer.data());
    if (!h.Wait(all)) return 5;
    for (std::size_t index = 0; index < files.size(); ++index) {
      const Posted& p = posted[index];
      const CInfoBitmapEvent* bitmap = h.BitmapRecord(p.have);
      if (bitmap == nullptr || bitmap->result != 1) continue;
      known_have[index].CopyFrom(bitmap->bitmap);
      bool closed = false;
      for (std::uint32_t id : p.closes) closed = closed || h.Result(id) == 1;
      if (!closed) continue;
      Tell("C " + std::to_string(index) + " " + HexBytes(BitmapBytes(bitmap->bitmap)));
      // Verified: every piece present and the check passed (a completion record, or
      // the valid bitmap of a file that completed before this process).
      const CInfoBitmapEvent* valid = h.BitmapRecord(p.valid);
      if (bitmap->bitmap.AllSet() && valid != nullptr && valid->result == 1 &&
          valid->bitmap.bit_count == files[index].Pieces() && valid->bitmap.AllSet()) {
        Tell("V " + std::to_string(index));
      }
    }
  }
  return 0;
}
