// Positions in the ordered lists (std::list) of the signature support classes, handed out as
// heap-held boxes so callers can walk a list without seeing its type, and BlobListHandle, the owner
// of a heap-held list of Tessaviro::CBlob values.
#pragma once

#include <list>
#include <memory>

#include "core/Blob.h"

template <class T>
class IteratorBox {
 public:
  using iterator = typename std::list<T>::iterator;

  IteratorBox() : m_it(std::make_unique<iterator>()) {}
  explicit IteratorBox(const iterator& it) : m_it(std::make_unique<iterator>(it)) {}
  IteratorBox(const IteratorBox& other) : m_it(std::make_unique<iterator>(*other.m_it)) {}
  IteratorBox& operator=(const IteratorBox& other) {
    if (this != &other) m_it = std::make_unique<iterator>(*other.m_it);
    return *this;
  }
  ~IteratorBox() = default;

  // Both boxes must stand in the same list.
  bool operator==(const IteratorBox& other) const { return *m_it == *other.m_it; }
  bool operator!=(const IteratorBox& other) const { return !(*this == other); }
  // The box must not stand on the end position.
  T& operator*() const { return **m_it; }
  T* operator->() const { return &**m_it; }
  IteratorBox& operator++() {
    ++*m_it;
    return *this;
  }
  IteratorBox operator++(int) {
    IteratorBox old(*this);
    ++*m_it;
    return old;
  }

 private:
  std::unique_ptr<iterator> m_it;
};

template <class T>
IteratorBox<T> ListBeginBox(std::list<T>& list) {
  return IteratorBox<T>(list.begin());
}

template <class T>
IteratorBox<T> ListEndBox(std::list<T>& list) {
  return IteratorBox<T>(list.end());
}

template <class T>
IteratorBox<T> ListBeginBox(const std::unique_ptr<std::list<T>>& list) {
  return ListBeginBox(*list);
}

template <class T>
IteratorBox<T> ListEndBox(const std::unique_ptr<std::list<T>>& list) {
  return ListEndBox(*list);
}

using BlobList = std::list<Tessaviro::CBlob>;
using BlobIteratorBox = IteratorBox<Tessaviro::CBlob>;

// Holds the list through an owning pointer; the list owns its blobs.
struct BlobListHolder {
  std::unique_ptr<BlobList> list = std::make_unique<BlobList>();
};

inline BlobIteratorBox ListBeginBox(BlobListHolder& holder) { return ListBeginBox(*holder.list); }
inline BlobIteratorBox ListEndBox(BlobListHolder& holder) { return ListEndBox(*holder.list); }

// Owner of one BlobListHolder (or none); destroying the handle destroys the list and its blobs.
class BlobListHandle {
 public:
  BlobListHandle() = default;
  explicit BlobListHandle(std::unique_ptr<BlobListHolder> holder) : m_holder(std::move(holder)) {}
  BlobListHandle(BlobListHandle&&) noexcept = default;
  BlobListHandle& operator=(BlobListHandle&&) noexcept = default;

  BlobListHolder* get() const noexcept { return m_holder.get(); }
  BlobListHolder* operator->() const noexcept { return m_holder.get(); }
  explicit operator bool() const noexcept { return m_holder != nullptr; }
  void reset(std::unique_ptr<BlobListHolder> holder = nullptr) { m_holder = std::move(holder); }

 private:
  std::unique_ptr<BlobListHolder> m_holder;
};
