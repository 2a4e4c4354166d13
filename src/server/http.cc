#include "server/http.h"

#include "server/body_pool.h"

namespace tolvo::server {

int BodyRejection::status() const { return kind == Kind::kTooLarge ? 413 : 400; }

std::string BodyRejection::text() const {
  if (kind == Kind::kTooLarge) return "Failed to buffer the request body: length limit exceeded";
  return "Failed to buffer the request body: " + reason;
}

std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::query() const {
  std::string_view t = target;
  size_t q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return t.substr(q + 1);
}

const std::string* Request::header(std::string_view name) const {
  for (const Header& h : headers)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

const std::string* Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return &v;
  return nullptr;
}

std::optional<uint64_t> Request::declared_body_length() const {
  return body_ ? body_->declared_length() : std::nullopt;
}

Task<std::expected<size_t, BodyRejection>> Request::read_body_some(std::span<char> into) {
  body_read_ = true;
  // Nothing to read: a request without a body source has an empty body.
  if (body_ == nullptr) co_return size_t{0};
  co_return co_await body_->read_some(into, body_limit);
}

Task<std::expected<std::string, BodyRejection>> Request::read_body() {
  using R = std::expected<std::string, BodyRejection>;
  std::string body;
  if (auto declared = declared_body_length(); declared && *declared <= body_limit) {
    // The body arrives straight into its string, which may come with an
    // earlier body's memory, unzeroed: every byte is overwritten below
    // before anyone sees it, and a failed read drops the string.
    body = large_bodies().take(*declared);
    size_t have = 0;
    while (have < body.size()) {
      auto n = co_await read_body_some(std::span<char>(body.data() + have, body.size() - have));
      if (!n) co_return R(std::unexpect, std::move(n.error()));
      if (*n == 0) co_return R(std::unexpect, BodyRejection{BodyRejection::Kind::kUnreadable, "partial message"});
      have += *n;
    }
    co_return R(std::move(body));
  }
  // A chunked body (or one refused by its length at the first read) grows
  // as it comes, a read's room at a time.
  constexpr size_t kRoom = 256 * 1024;
  for (;;) {
    size_t have = body.size();
    body.resize(have + kRoom);
    auto n = co_await read_body_some(std::span<char>(body.data() + have, kRoom));
    if (!n) co_return R(std::unexpect, std::move(n.error()));
    body.resize(have + *n);
    if (*n == 0) break;
  }
  co_return R(std::move(body));
}

Response& Response::with_header(std::string name, std::string value) & {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

Response&& Response::with_header(std::string name, std::string value) && {
  headers.push_back({std::move(name), std::move(value)});
  return std::move(*this);
}

const std::string* Response::header(std::string_view name) const {
  for (const Header& h : headers)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

Response plain_text(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  r.body = std::string(text);
  return r;
}

Response empty_reply(int status) {
  Response r;
  r.status = status;
  return r;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace tolvo::server
