// The files a job carries, kept compactly: one buffer holds every entry as the length of its
// path, the path, the length of its content and the content (each length a LEB128 varint). An
// entry costs its two texts plus two to ten bytes, so the list costs about what its JSON text
// did, whatever the elements look like: a `{}` or `null` element (a default entry) costs two
// bytes, where a vector of two-string records would cost 64 bytes per element.
//
// Entries are read in list order through views into the buffer; they cannot be changed one by
// one, only appended. A FileList is a plain value: copy it, move it, compare it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>

namespace ostrel {

struct FilePayload {
  std::string Path;
  std::string ContentBase64;
};

// One entry of a FileList; valid while the list is neither changed nor destroyed.
struct FileView {
  std::string_view Path;
  std::string_view ContentBase64;
};

class FileList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = FileView;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = FileView;

    const_iterator() = default;
    FileView operator*() const { return current_; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.at_ == b.at_;
    }

   private:
    friend class FileList;
    const_iterator(const char* at, const char* end);
    const char* at_ = nullptr;  // start of the current entry
    const char* end_ = nullptr;
    const char* next_ = nullptr;  // start of the entry after it
    FileView current_;
  };

  FileList() = default;
  FileList(std::initializer_list<FilePayload> files);

  void push_back(std::string_view path, std::string_view contentBase64);
  void clear();

  [[nodiscard]] std::size_t size() const { return count_; }
  [[nodiscard]] bool empty() const { return count_ == 0; }
  // The bytes the list holds on the heap.
  [[nodiscard]] std::size_t heapBytes() const;

  [[nodiscard]] const_iterator begin() const;
  [[nodiscard]] const_iterator end() const;

  friend bool operator==(const FileList& a, const FileList& b) {
    return a.count_ == b.count_ && a.bytes_ == b.bytes_;
  }

 private:
  std::string bytes_;
  std::size_t count_ = 0;
};

}  // namespace ostrel
