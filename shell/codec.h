/*
 * Converts call arguments and results between JSON and C++ types, with the Codec specialization
 * chosen at compile time. Containers and optionals hand their contents to the codec of the inner
 * type, so nested types work without further code, and records join in through their own toJson
 * and fromJson. Decoding reports a mismatch as an error result, and containers prefix it with the
 * position or key.
 */
#pragma once
// How page-call arguments and results cross between JSON and C++ types.
// Records provide, in namespace vesko:
//   Json toJson(const Rec&);
//   Result<void> fromJson(const Json&, Rec&);
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json.h"
#include "core/record.h"
#include "core/result.h"

namespace vesko::codec {

// Has no general definition, so a bound method that uses an unsupported type fails to compile.
template <class T>
struct Codec;

template <>
struct Codec<Json> {
    static Json encode(const Json& v) { return v; }
    static Result<void> decode(const Json& in, Json& out) {
        out = in;
        return {};
    }
};

template <>
struct Codec<std::string> {
    static Json encode(const std::string& v) { return v; }
    static Result<void> decode(const Json& in, std::string& out) {
        // Null counts as "not given": out keeps the value it came with, so the caller must have
        // initialized it. Binder's value-initialized tuple makes a null argument an empty string
        // here.
        if (in.is_null()) return {};
        if (!in.is_string()) return fail(strf("expected a string, got %s", jsonTypeName(in)));
        out = in.get<std::string>();
        return {};
    }
};

template <>
struct Codec<bool> {
    static Json encode(bool v) { return v; }
    static Result<void> decode(const Json& in, bool& out) {
        if (in.is_null()) return {};
        if (!in.is_boolean()) return fail(strf("expected a boolean, got %s", jsonTypeName(in)));
        out = in.get<bool>();
        return {};
    }
};

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
    static Json encode(T v) { return v; }
    static Result<void> decode(const Json& in, T& out) {
        if (in.is_null()) return {};
        if (in.is_number_integer() || in.is_number_unsigned()) {
            out = in.get<T>();
            return {};
        }
        if (in.is_number_float()) {
            double d = in.get<double>();
            // A number written as a fraction passes when nothing is lost: 3.0 is taken as 3, while
            // 3.5 would be cut to 3, differs and is refused.
            if (d == static_cast<double>(static_cast<T>(d))) {
                out = static_cast<T>(d);
                return {};
            }
        }
        return fail(strf("expected an integer, got %s", in.is_number() ? "a fraction" : jsonTypeName(in)));
    }
};

template <class T>
    requires std::is_floating_point_v<T>
struct Codec<T> {
    static Json encode(T v) {
        // Widening a float exposes digits it never carried: 0.1f as a double is
        // 0.10000000149011612. That is why float does not take the plain conversion below.
        if constexpr (std::is_same_v<T, float>) {
            return shortestFloat32(v);
        } else {
            return static_cast<double>(v);
        }
    }
    static Result<void> decode(const Json& in, T& out) {
        if (in.is_null()) return {};
        if (!in.is_number()) return fail(strf("expected a number, got %s", jsonTypeName(in)));
        out = static_cast<T>(in.get<double>());
        return {};
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static Json encode(const std::vector<T>& v) {
        Json a = Json::array();
        a.get_ref<Json::array_t&>().reserve(v.size());
        for (const auto& e : v) a.push_back(Codec<T>::encode(e));
        return a;
    }
    static Result<void> decode(const Json& in, std::vector<T>& out) {
        // Unlike the scalar codecs, null gives an empty vector here and does not keep the old
        // contents. After a failure out holds the elements that came before the bad one.
        out.clear();
        if (in.is_null()) return {};
        if (!in.is_array()) return fail(strf("expected an array, got %s", jsonTypeName(in)));
        out.reserve(in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            // A fresh item per pass matters because a null element leaves it untouched; a reused
            // one would repeat the previous element's value.
            T item{};
            if (auto r = Codec<T>::decode(in[i], item); !r) {
                // Indexes count from zero and prefixes stack up, so a bad value in a list of lists
                // reads "element 2: element 0: ...".
                return fail(strf("element %zu: %s", i, r.error().message.c_str()));
            }
            out.push_back(std::move(item));
        }
        return {};
    }
};

template <class T>
struct Codec<std::optional<T>> {
    static Json encode(const std::optional<T>& v) { return v ? Codec<T>::encode(*v) : Json(nullptr); }
    static Result<void> decode(const Json& in, std::optional<T>& out) {
        if (in.is_null()) {
            out.reset();
            return {};
        }
        // Decoded into a temporary first, so a failure leaves out as it was.
        T item{};
        if (auto r = Codec<T>::decode(in, item); !r) return r;
        out = std::move(item);
        return {};
    }
};

// Records: found through toJson/fromJson in the record's namespace.
template <class T>
    requires requires(const T& t, const Json& j, T& m) {
        { toJson(t) } -> std::convertible_to<Json>;
        { fromJson(j, m) } -> std::same_as<Result<void>>;
    }
// Chosen for types whose toJson and fromJson have exactly these shapes; a fromJson with another
// return type does not match. Null never reaches fromJson and leaves the record's defaults in
// place.
struct Codec<T> {
    static Json encode(const T& v) { return toJson(v); }
    static Result<void> decode(const Json& in, T& out) {
        if (in.is_null()) return {};
        return fromJson(in, out);
    }
};

// A JSON object of the page's keys.
template <class T>
struct Codec<std::map<std::string, T>> {
    static Json encode(const std::map<std::string, T>& m) {
        Json out = Json::object();
        for (const auto& [k, v] : m) out[k] = Codec<T>::encode(v);
        return out;
    }
    static Result<void> decode(const Json& in, std::map<std::string, T>& out) {
        // The map is replaced, not merged: keys from before the call do not survive, even when the
        // input is null.
        out.clear();
        if (in.is_null()) return {};
        if (!in.is_object()) return fail(strf("expected an object, got %s", jsonTypeName(in)));
        for (const auto& [k, v] : in.items()) {
            T item{};
            if (auto r = Codec<T>::decode(v, item); !r) return fail(strf("key %s: %s", quote(k).c_str(), r.error().message.c_str()));
            out[k] = std::move(item);
        }
        return {};
    }
};

}  // namespace vesko::codec
