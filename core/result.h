#pragma once
// Error values that cross every service boundary. Messages read like Go's wrapped
// errors ("failed to load ASR model: <cause>") because the page shows the whole text.
#include <expected>
#include <string>
#include <utility>

namespace vesko {

struct Error {
    std::string message;

    Error() = default;
    explicit Error(std::string m) : message(std::move(m)) {}
    const std::string& text() const { return message; }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

// wrap("failed to x", inner) -> "failed to x: <inner>"
inline Error wrap(const std::string& context, const Error& inner) {
    return Error(context + ": " + inner.message);
}
inline std::unexpected<Error> failWrap(const std::string& context, const Error& inner) {
    return std::unexpected<Error>(wrap(context, inner));
}

}  // namespace vesko
