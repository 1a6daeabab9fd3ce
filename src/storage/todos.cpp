#include "storage/todos.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "fs/atomic_write.hpp"

namespace bv {

namespace {

// Decodes the code point that starts at s[i] (0xFFFD for a bad sequence).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Start of the code point that ends just before `end`.
std::size_t prev_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
  return i;
}

}  // namespace

Result<std::string> normalize_todo_title(std::string_view title) {
  std::size_t begin = 0, end = title.size();
  while (begin < end) {
    std::size_t len;
    if (!is_unicode_space(decode_at(title, begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    std::size_t start = prev_start(title, end), len;
    if (!is_unicode_space(decode_at(title, start, len)) || start + len != end) break;
    end = start;
  }
  if (begin == end) return Error("待办标题不能为空");
  return std::string(title.substr(begin, end - begin));
}

Result<std::string> new_uuid_v4() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("无法生成随机标识：" + os_error_text(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int k = 0; k < 16; ++k) {
    if (k == 4 || k == 6 || k == 8 || k == 10) out += '-';
    out += hex[b[k] >> 4];
    out += hex[b[k] & 0xF];
  }
  return out;
}

Result<std::vector<TodoItem>> LocalTodoProvider::list_todos() { return store_->snapshot_state().todos; }

Result<TodoItem> LocalTodoProvider::create_todo(const TodoCreate& input) {
  Result<std::string> title = normalize_todo_title(input.title);
  if (!title) return title.error();
  return store_->mutate_state([&](PersistentState& s) -> Result<TodoItem> {
    Result<std::string> id = new_uuid_v4();
    if (!id) return id.error();
    TodoItem item{*id,
                  *title,
                  false,
                  input.priority.value_or(TodoPriority::p2),
                  input.tag.value_or(""),
                  input.note.value_or(""),
                  TodoSource::local,
                  clock_.now_ms()};
    s.todos.push_back(item);
    return item;
  });
}

Result<std::optional<TodoItem>> LocalTodoProvider::update_todo(const std::string& id, const TodoPatch& patch) {
  std::optional<std::string> title;
  if (patch.title) {
    Result<std::string> t = normalize_todo_title(*patch.title);
    if (!t) return t.error();
    title = *t;
  }
  return store_->mutate_state([&](PersistentState& s) -> std::optional<TodoItem> {
    auto it = std::find_if(s.todos.begin(), s.todos.end(), [&](const TodoItem& t) { return t.id == id; });
    if (it == s.todos.end()) return std::nullopt;
    if (title) it->title = *title;
    if (patch.done) it->done = *patch.done;
    if (patch.priority) it->priority = *patch.priority;
    if (patch.note) it->note = *patch.note;
    if (patch.tag) it->tag = *patch.tag;
    it->updatedAt = clock_.now_ms();
    return *it;
  });
}

Result<std::optional<TodoItem>> LocalTodoProvider::toggle_todo(const std::string& id, std::optional<bool> done) {
  return store_->mutate_state([&](PersistentState& s) -> std::optional<TodoItem> {
    auto it = std::find_if(s.todos.begin(), s.todos.end(), [&](const TodoItem& t) { return t.id == id; });
    if (it == s.todos.end()) return std::nullopt;
    it->done = done.value_or(!it->done);
    it->updatedAt = clock_.now_ms();
    return *it;
  });
}

Result<bool> LocalTodoProvider::delete_todo(const std::string& id) {
  return store_->mutate_state([&](PersistentState& s) {
    const std::size_t before = s.todos.size();
    std::erase_if(s.todos, [&](const TodoItem& t) { return t.id == id; });
    return s.todos.size() != before;
  });
}

}  // namespace bv
