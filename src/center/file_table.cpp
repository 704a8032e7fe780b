// The file table with its eviction index and its handle list, and the budget of open
// data files.
#include "center/file_table.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/platform.h"

namespace quorbel {

namespace {

constexpr std::size_t kMostDataHandles = 256;

std::atomic<std::size_t> g_budget_for_testing{0};

}  // namespace

std::size_t DataHandleBudget() {
  const std::size_t forced = g_budget_for_testing.load(std::memory_order_relaxed);
  if (forced != 0) return forced;
  return std::clamp<std::size_t>(platform::MaxOpenFiles() / 4, 1, kMostDataHandles);
}

void SetDataHandleBudgetForTesting(std::size_t handles) {
  g_budget_for_testing.store(handles, std::memory_order_relaxed);
}

CFileTable::~CFileTable() { Clear(); }

CCacheFile* CFileTable::Find(const FileHash& key) const {
  auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : found->second.file.get();
}

CCacheFile* CFileTable::Insert(std::unique_ptr<CCacheFile>& file) {
  if (file == nullptr) return nullptr;
  const FileHash key = file->GetKey();
  if (entries_.count(key) != 0) return nullptr;
  // Both allocations come before anything moves: a failure in the second takes the
  // first back, and the object stays with the caller.
  const auto indexed =
      index_.insert(IndexKey{static_cast<std::uint64_t>(file->GetLastUseTime()), key});
  std::map<FileHash, Entry, FileHashLessFn>::iterator placed;
  try {
    placed = entries_.try_emplace(key).first;
  } catch (...) {
    index_.erase(indexed.first);
    throw;
  }
  Entry& entry = placed->second;
  entry.file = std::move(file);
  entry.in_index = indexed.first;
  if (entry.file->HoldsDataHandle()) LinkNewest(entry);
  return entry.file.get();
}

void CFileTable::NoteUse(const FileHash& key, std::size_t handle_budget) {
  auto found = entries_.find(key);
  if (found == entries_.end()) return;
  Entry& entry = found->second;
  Reindex(entry);
  if (entry.holds_handle) Unlink(entry);
  if (entry.file->HoldsDataHandle()) LinkNewest(entry);
  // The file just used is the newest, so it keeps its handle.
  const std::size_t budget = std::max<std::size_t>(handle_budget, 1);
  while (handle_count_ > budget) {
    Entry& oldest = *oldest_handle_;
    Unlink(oldest);
    oldest.file->ReleaseDataHandle();
  }
}

const FileHash* CFileTable::NextVictim() const {
  return index_.empty() ? nullptr : &index_.begin()->key;
}

std::unique_ptr<CCacheFile> CFileTable::Remove(const FileHash& key) {
  auto found = entries_.find(key);
  if (found == entries_.end()) return nullptr;
  Entry& entry = found->second;
  if (entry.holds_handle) Unlink(entry);
  index_.erase(entry.in_index);
  std::unique_ptr<CCacheFile> file = std::move(entry.file);
  entries_.erase(found);
  return file;
}

void CFileTable::Clear() {
  for (auto& entry : entries_) entry.second.file.reset();
  entries_.clear();
  index_.clear();
  oldest_handle_ = nullptr;
  newest_handle_ = nullptr;
  handle_count_ = 0;
}

void CFileTable::Reindex(Entry& entry) {
  const auto time = static_cast<std::uint64_t>(entry.file->GetLastUseTime());
  if (entry.in_index->time == time) return;
  // The node itself moves to its new place: nothing is allocated, so this cannot fail.
  Index::node_type node = index_.extract(entry.in_index);
  node.value().time = time;
  entry.in_index = index_.insert(std::move(node)).position;
}

void CFileTable::LinkNewest(Entry& entry) {
  entry.older = newest_handle_;
  entry.newer = nullptr;
  if (newest_handle_ != nullptr) {
    newest_handle_->newer = &entry;
  } else {
    oldest_handle_ = &entry;
  }
  newest_handle_ = &entry;
  entry.holds_handle = true;
  ++handle_count_;
}

void CFileTable::Unlink(Entry& entry) {
  if (entry.older != nullptr) {
    entry.older->newer = entry.newer;
  } else {
    oldest_handle_ = entry.newer;
  }
  if (entry.newer != nullptr) {
    entry.newer->older = entry.older;
  } else {
    newest_handle_ = entry.older;
  }
  entry.older = nullptr;
  entry.newer = nullptr;
  entry.holds_handle = false;
  --handle_count_;
}

}  // namespace quorbel
