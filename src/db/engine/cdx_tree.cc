/*
 * Searches and edits one B+ tree whose nodes live in a CdxPager. Lookups go down by the first
 * separator not before the target, then step along leaf links. Insert and Remove record the path
 * as node copies, edit the leaf and work back up: a node that no longer fits is split, an emptied
 * one is unlinked and freed, and separators are corrected. Changes stay in the pager, so after an
 * error the caller has to discard them. Build lays out a whole tree bottom up, without a pager.
 */
#include "db/engine/cdx_tree.h"

#include <algorithm>
#include <cstring>

#include "db/engine/byte_order.h"
#include "db/engine/engine_result.h"

namespace kest::db::engine {
namespace {
// Bounds each descent, so child links that form a loop end in kErrIndexCorrupt.
constexpr int kMaxDepth = 32;

bool SamePair(const CdxEntry& a, const CdxEntry& b) {
  return a.key == b.key && a.record == b.record;
}
}  // namespace

int CdxTree::Root(uint32_t* root) {
  const CdxPager::Page* h;
  int rc = pager_.Read(header_, &h);
  if (rc != kOk) return rc;
  *root = LoadLe32(h->data());
  return kOk;
}

int CdxTree::SetRoot(uint32_t root) {
  const CdxPager::Page* h;
  int rc = pager_.Read(header_, &h);
  if (rc != kOk) return rc;
  CdxPager::Page copy = *h;
  for (int i = 0; i < 4; ++i) copy[static_cast<size_t>(i)] = static_cast<uint8_t>(root >> (8 * i));
  pager_.Write(header_, copy);
  return kOk;
}

int CdxTree::First(Pos* pos) {
  return Descend([](const CdxEntry&) { return false; }, pos);
}

int CdxTree::Last(Pos* pos) {
  uint32_t offset;
  int rc = Root(&offset);
  if (rc != kOk) return rc;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    const CdxNode* n;
    if ((rc = pager_.ReadNode(offset, keyLength_, pad_, &n)) != kOk) return rc;
    if (n->IsLeaf()) {
      *pos = n->entries.empty() ? Pos{} : Pos{offset, static_cast<int>(n->entries.size()) - 1};
      return kOk;
    }
    if (n->entries.empty()) return kErrIndexCorrupt;
    offset = n->entries.back().child;
  }
  return kErrIndexCorrupt;
}

int CdxTree::Next(Pos* pos) {
  const CdxNode* n;
  int rc = pager_.ReadNode(pos->leaf, keyLength_, pad_, &n);
  if (rc != kOk) return rc;
  if (pos->index + 1 < static_cast<int>(n->entries.size())) {
    ++pos->index;
    return kOk;
  }
  // Skips empty leaves; the guard ends the walk if such leaves link in a circle.
  for (int guard = 0; guard < 1000000; ++guard) {
    uint32_t right = n->right;
    if (right == kNoPage) {
      *pos = Pos{};
      return kOk;
    }
    if ((rc = pager_.ReadNode(right, keyLength_, pad_, &n)) != kOk) return rc;
    if (!n->IsLeaf()) return kErrIndexCorrupt;
    if (!n->entries.empty()) {
      *pos = Pos{right, 0};
      return kOk;
    }
  }
  return kErrIndexCorrupt;
}

int CdxTree::Prev(Pos* pos) {
  if (pos->index > 0) {
    --pos->index;
    return kOk;
  }
  const CdxNode* n;
  int rc = pager_.ReadNode(pos->leaf, keyLength_, pad_, &n);
  if (rc != kOk) return rc;
  for (int guard = 0; guard < 1000000; ++guard) {
    uint32_t left = n->left;
    if (left == kNoPage) {
      *pos = Pos{};
      return kOk;
    }
    if ((rc = pager_.ReadNode(left, keyLength_, pad_, &n)) != kOk) return rc;
    if (!n->IsLeaf()) return kErrIndexCorrupt;
    if (!n->entries.empty()) {
      *pos = Pos{left, static_cast<int>(n->entries.size()) - 1};
      return kOk;
    }
  }
  return kErrIndexCorrupt;
}

int CdxTree::Get(const Pos& pos, CdxEntry* entry) {
  const CdxNode* n;
  int rc = pager_.ReadNode(pos.leaf, keyLength_, pad_, &n);
  if (rc != kOk) return rc;
  // A position kept across a change may fail this check or name a different entry, so search again
  // after Insert or Remove.
  if (pos.index < 0 || pos.index >= static_cast<int>(n->entries.size())) return kErrIndexCorrupt;
  *entry = n->entries[static_cast<size_t>(pos.index)];
  return kOk;
}

// before must hold for a leading run of the entries and for none after it. Since a separator is
// its child's greatest pair, the first one not before the target names the child holding the
// answer: with separators 10, 20 and 30, a search for 15 goes into the child of 20.
int CdxTree::Descend(const std::function<bool(const CdxEntry&)>& before, Pos* pos) {
  uint32_t offset;
  int rc = Root(&offset);
  if (rc != kOk) return rc;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    const CdxNode* n;
    if ((rc = pager_.ReadNode(offset, keyLength_, pad_, &n)) != kOk) return rc;
    auto it = std::find_if_not(n->entries.begin(), n->entries.end(), before);
    if (n->IsLeaf()) {
      if (it != n->entries.end()) {
        *pos = Pos{offset, static_cast<int>(it - n->entries.begin())};
        return kOk;
      }
      if (n->entries.empty()) {
        *pos = Pos{};
        return kOk;
      }
      // Every entry here is before the target: the answer is the next leaf's first entry.
      *pos = Pos{offset, static_cast<int>(n->entries.size()) - 1};
      // In a tree of one leaf there is no right sibling, and the position comes back invalid.
      return Next(pos);
    }
    if (it == n->entries.end()) {
      *pos = Pos{};
      return kOk;
    }
    offset = it->child;
  }
  return kErrIndexCorrupt;
}

int CdxTree::LowerBound(const std::string& key, uint32_t record, Pos* pos) {
  return Descend([&](const CdxEntry& e) { return CompareEntry(key, record, e) > 0; }, pos);
}

// Comparing only the first l bytes agrees with the order of the entries, so Descend can use it.
// With keys AAX, ABC, ABD and ACA, prefix AB finds ABC, and with strict it finds ACA, the first
// key past the whole group.
int CdxTree::PrefixBound(const std::string& prefix, bool strict, Pos* pos) {
  size_t l = prefix.size();
  return Descend(
      [&](const CdxEntry& e) {
        int c = e.key.compare(0, l, prefix);
        return strict ? c <= 0 : c < 0;
      },
      pos);
}

// Unlike Descend, a target past every separator goes to the last child, so Insert gets a leaf to
// append to. Steps hold copies of the nodes, which stay editable while the pager replaces its
// cached ones.
int CdxTree::PathTo(const std::string& key, uint32_t record, std::vector<Step>* path) {
  uint32_t offset;
  int rc = Root(&offset);
  if (rc != kOk) return rc;
  path->clear();
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    const CdxNode* n;
    if ((rc = pager_.ReadNode(offset, keyLength_, pad_, &n)) != kOk) return rc;
    Step s{offset, *n, -1};
    if (s.node.IsLeaf()) {
      path->push_back(std::move(s));
      return kOk;
    }
    if (s.node.entries.empty()) return kErrIndexCorrupt;
    size_t i = 0;
    while (i + 1 < s.node.entries.size() && CompareEntry(key, record, s.node.entries[i]) > 0) ++i;
    s.index = static_cast<int>(i);
    offset = s.node.entries[i].child;
    path->push_back(std::move(s));
  }
  return kErrIndexCorrupt;
}

// Carries a changed greatest pair upwards after the node at level was written: removing 9 from a
// leaf of 5 and 9 turns its separator into 5. The walk stops once a separator already matches, or
// once the corrected one is not the last in its parent, because the parent's own greatest pair is
// then unchanged.
int CdxTree::FixSeparators(std::vector<Step>& path, size_t level) {
  for (size_t l = level; l > 0; --l) {
    const CdxNode& child = path[l].node;
    if (child.entries.empty()) return kOk;
    Step& parent = path[l - 1];
    CdxEntry& e = parent.node.entries[static_cast<size_t>(parent.index)];
    const CdxEntry& max = child.entries.back();
    if (SamePair(e, max)) return kOk;
    e.key = max.key;
    e.record = max.record;
    if (!pager_.WriteNode(parent.offset, parent.node, keyLength_, pad_)) return kErrIndexCorrupt;
    if (parent.index + 1 != static_cast<int>(parent.node.entries.size())) return kOk;
  }
  return kOk;
}

// Leaves the left half at the old offset and moves the right half to a new page. Below the root,
// the parent is updated only in path; the caller must then write it, or split it in turn.
int CdxTree::Split(std::vector<Step>& path, size_t level) {
  Step& s = path[level];
  CdxNode& node = s.node;
  const size_t n = node.entries.size();
  CdxNode left, right;
  left.attributes = right.attributes = static_cast<uint16_t>(node.attributes & ~CdxNode::kRoot);
  CdxPager::Page scratch;
  size_t mid = n / 2;
  for (size_t tries = 0; tries < n; ++tries) {
    // Tries cuts outwards from the middle: for 8 entries 4, 3, 5, 2, 6, 1, 7. Leaf keys compress
    // unequally, so halves of equal count may still leave one too large for a page.
    size_t m = tries % 2 == 0 ? n / 2 + tries / 2 : n / 2 - (tries + 1) / 2;
    if (m == 0 || m >= n) continue;
    left.entries.assign(node.entries.begin(), node.entries.begin() + static_cast<long>(m));
    right.entries.assign(node.entries.begin() + static_cast<long>(m), node.entries.end());
    if (left.Encode(keyLength_, pad_, scratch.data()) &&
        right.Encode(keyLength_, pad_, scratch.data())) {
      mid = m;
      break;
    }
    mid = 0;
  }
  if (mid == 0) return kErrIndexCorrupt;
  uint32_t fresh;
  int rc = pager_.Allocate(&fresh);
  if (rc != kOk) return rc;
  left.left = node.left;
  left.right = fresh;
  right.left = s.offset;
  right.right = node.right;
  // The left half keeps the old offset, so only the right neighbour's link has to move.
  if (node.right != kNoPage) {
    const CdxNode* nb;
    if ((rc = pager_.ReadNode(node.right, keyLength_, pad_, &nb)) != kOk) return rc;
    CdxNode neighbour = *nb;
    neighbour.left = fresh;
    if (!pager_.WriteNode(node.right, neighbour, keyLength_, pad_)) return kErrIndexCorrupt;
  }
  if (!pager_.WriteNode(s.offset, left, keyLength_, pad_) ||
      !pager_.WriteNode(fresh, right, keyLength_, pad_)) {
    return kErrIndexCorrupt;
  }
  CdxEntry lmax = left.entries.back(), rmax = right.entries.back();
  // In an interior node these copies still carry the child offsets of their own entries, so they
  // must be pointed at the two halves.
  lmax.child = s.offset;
  rmax.child = fresh;
  if (level == 0) {
    uint32_t rootOffset;
    if ((rc = pager_.Allocate(&rootOffset)) != kOk) return rc;
    CdxNode root;
    root.attributes = CdxNode::kRoot;
    root.entries = {lmax, rmax};
    if (!pager_.WriteNode(rootOffset, root, keyLength_, pad_)) return kErrIndexCorrupt;
    return SetRoot(rootOffset);
  }
  Step& parent = path[level - 1];
  auto at = parent.node.entries.begin() + parent.index;
  *at = lmax;
  parent.node.entries.insert(at + 1, rmax);
  node = left;
  return kOk;
}

int CdxTree::Insert(const std::string& key, uint32_t record) {
  if (key.size() != static_cast<size_t>(keyLength_)) return kErrArgument;
  std::vector<Step> path;
  int rc = PathTo(key, record, &path);
  if (rc != kOk) return rc;
  auto& entries = path.back().node.entries;
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const CdxEntry& e) { return CompareEntry(key, record, e) <= 0; });
  // Tested before anything is written, so a duplicate leaves the tree as it was.
  if (it != entries.end() && CompareEntry(key, record, *it) == 0) return kErrExists;
  entries.insert(it, CdxEntry{key, record, kNoPage});
  // Goes up only while nodes overflow. After a split the parent holds one more entry and is tried
  // next; a split at level 0 has already installed a new root, so nothing is left to do.
  for (size_t level = path.size() - 1;; --level) {
    Step& s = path[level];
    if (pager_.WriteNode(s.offset, s.node, keyLength_, pad_)) return FixSeparators(path, level);
    if ((rc = Split(path, level)) != kOk) return rc;
    if (level == 0) return kOk;
  }
}

int CdxTree::Remove(const std::string& key, uint32_t record) {
  std::vector<Step> path;
  int rc = PathTo(key, record, &path);
  if (rc != kOk) return rc;
  auto& entries = path.back().node.entries;
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const CdxEntry& e) { return CompareEntry(key, record, e) == 0; });
  if (it == entries.end()) return kNotFound;
  entries.erase(it);
  size_t level = path.size() - 1;
  // Nodes are taken out only when empty; partly filled ones are not merged. Each removal joins the
  // two siblings and deletes the separator, which may empty the parent as well. The root page is
  // kept.
  while (level > 0 && path[level].node.entries.empty()) {
    Step& s = path[level];
    for (uint32_t side : {s.node.left, s.node.right}) {
      if (side == kNoPage) continue;
      const CdxNode* nb;
      if ((rc = pager_.ReadNode(side, keyLength_, pad_, &nb)) != kOk) return rc;
      CdxNode neighbour = *nb;
      if (side == s.node.left)
        neighbour.right = s.node.right;
      else
        neighbour.left = s.node.left;
      if (!pager_.WriteNode(side, neighbour, keyLength_, pad_)) return kErrIndexCorrupt;
    }
    if ((rc = pager_.Free(s.offset)) != kOk) return rc;
    Step& parent = path[level - 1];
    parent.node.entries.erase(parent.node.entries.begin() + parent.index);
    --level;
  }
  Step& s = path[level];
  // An interior root that lost its last child becomes an empty leaf at the same offset, so the
  // tree header needs no change.
  if (level == 0 && s.node.entries.empty()) {
    s.node.attributes = CdxNode::kRoot | CdxNode::kLeaf;
    s.node.left = s.node.right = kNoPage;
  }
  // Removing a key can enlarge a leaf, because the next key may lose a prefix it shared. Take
  // 20-byte keys padded with spaces: Z, then a, then a key of a, 18 spaces and c. Dropping the
  // second frees 4 bytes, but the third now stores 20 bytes instead of 1, so a split may be
  // needed.
  for (;; --level) {
    Step& cur = path[level];
    if (pager_.WriteNode(cur.offset, cur.node, keyLength_, pad_)) return FixSeparators(path, level);
    if ((rc = Split(path, level)) != kOk) return rc;
    if (level == 0) return kOk;
  }
}

// Walks the tree level by level. A level's nodes are listed from left to right, so sibling links
// can be compared with the neighbours in the list, and each node's greatest pair with the
// separator that led to it. On failure, out may already hold part of the entries.
int CdxTree::Validate(std::set<uint32_t>* seen, std::vector<CdxEntry>* out) {
  uint32_t root;
  int rc = Root(&root);
  if (rc != kOk) return rc;
  std::vector<uint32_t> level{root};
  std::vector<CdxEntry> expected(1);
  for (int depth = 0; !level.empty(); ++depth) {
    if (depth >= kMaxDepth) return kErrIndexCorrupt;
    std::vector<uint32_t> next;
    std::vector<CdxEntry> nextExpected;
    bool leafLevel = false;
    const CdxEntry* prev = nullptr;
    CdxEntry prevCopy;
    for (size_t i = 0; i < level.size(); ++i) {
      uint32_t off = level[i];
      // Passing one set to several trees also exposes a page that two of them claim.
      if (!seen->insert(off).second) return kErrIndexCorrupt;
      const CdxNode* np;
      if ((rc = pager_.ReadNode(off, keyLength_, pad_, &np)) != kOk) return rc;
      const CdxNode& n = *np;
      if (n.IsRoot() != (depth == 0)) return kErrIndexCorrupt;
      if (i == 0) leafLevel = n.IsLeaf();
      if (n.IsLeaf() != leafLevel) return kErrIndexCorrupt;
      if (n.left != (i == 0 ? kNoPage : level[i - 1])) return kErrIndexCorrupt;
      if (n.right != (i + 1 < level.size() ? level[i + 1] : kNoPage)) return kErrIndexCorrupt;
      if (n.entries.empty()) {
        if (depth != 0 || !n.IsLeaf()) return kErrIndexCorrupt;
        continue;
      }
      if (depth > 0 && !SamePair(n.entries.back(), expected[i])) return kErrIndexCorrupt;
      for (const CdxEntry& e : n.entries) {
        if (e.key.size() != static_cast<size_t>(keyLength_)) return kErrIndexCorrupt;
        // prev carries on across node borders, so the order is checked over the whole level, and
        // equal pairs are rejected.
        if (prev != nullptr && CompareEntry(e.key, e.record, *prev) <= 0) return kErrIndexCorrupt;
        prevCopy = e;
        prev = &prevCopy;
        if (!n.IsLeaf()) {
          next.push_back(e.child);
          nextExpected.push_back(e);
        } else if (out != nullptr) {
          out->push_back(e);
        }
      }
    }
    level = std::move(next);
    expected = std::move(nextExpected);
  }
  return kOk;
}

// Expects strictly ascending entries and does not check this. An empty list gives a single empty
// root leaf. Storing the returned offset in a tree header is left to the caller.
uint32_t CdxTree::Build(const std::vector<CdxEntry>& sorted, int keyLength, char pad,
                        const std::function<uint32_t()>& allocate,
                        const std::function<void(uint32_t, const CdxPager::Page&)>& write) {
  CdxPager::Page page;
  std::vector<CdxNode> nodes;
  CdxNode cur;
  cur.attributes = CdxNode::kLeaf;
  for (const CdxEntry& e : sorted) {
    cur.entries.push_back(CdxEntry{e.key, e.record, kNoPage});
    // The growing leaf is encoded after each entry to learn its size, since a key's stored length
    // depends on the key before it.
    bool fits = cur.Encode(keyLength, pad, page.data());
    size_t freeBytes = fits ? static_cast<size_t>(page[12] | page[13] << 8) : 0;
    if (!fits) {
      cur.entries.pop_back();
      nodes.push_back(std::move(cur));
      cur = CdxNode{};
      cur.attributes = CdxNode::kLeaf;
      cur.entries.push_back(CdxEntry{e.key, e.record, kNoPage});
    } else if (freeBytes < 48) {  // leave room so the next inserts do not split at once
      nodes.push_back(std::move(cur));
      cur = CdxNode{};
      cur.attributes = CdxNode::kLeaf;
    }
  }
  if (!cur.entries.empty() || nodes.empty()) nodes.push_back(std::move(cur));
  // Leaves one slot spare where it can: 26 of 27 for key length 10. The minimum of 2 makes each
  // level smaller than the one below; with 1 the loop would not end.
  size_t fill = std::max<size_t>(2, CdxNode::InteriorCapacity(keyLength) - 1);
  while (true) {
    std::vector<uint32_t> offsets;
    // A node needs its right sibling's offset, so the whole level is allocated before the first
    // write.
    for (size_t i = 0; i < nodes.size(); ++i) offsets.push_back(allocate());
    for (size_t i = 0; i < nodes.size(); ++i) {
      nodes[i].left = i == 0 ? kNoPage : offsets[i - 1];
      nodes[i].right = i + 1 < nodes.size() ? offsets[i + 1] : kNoPage;
      if (nodes.size() == 1) nodes[i].attributes |= CdxNode::kRoot;
      nodes[i].Encode(keyLength, pad, page.data());
      write(offsets[i], page);
    }
    if (nodes.size() == 1) return offsets[0];
    std::vector<CdxNode> parents;
    for (size_t i = 0; i < nodes.size(); i += fill) {
      CdxNode p;
      p.attributes = 0;
      for (size_t j = i; j < std::min(nodes.size(), i + fill); ++j) {
        CdxEntry sep = nodes[j].entries.back();
        sep.child = offsets[j];
        p.entries.push_back(std::move(sep));
      }
      parents.push_back(std::move(p));
    }
    nodes = std::move(parents);
  }
}

}  // namespace kest::db::engine
