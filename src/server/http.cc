#include "server/http.h"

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

Task<std::expected<std::string, BodyRejection>> Request::read_body() {
  if (body_read_ || body_ == nullptr) {
    // Nothing to read: a request without a body source has an empty body,
    // and a second read finds nothing left.
    body_read_ = true;
    co_return std::string();
  }
  body_read_ = true;
  co_return co_await body_->read_all(body_limit);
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
