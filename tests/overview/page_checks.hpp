// Checks of an overview page shared by the page tests and the browser
// tests: the SVG is well-formed XML, counting what the page carries, and a
// file of very many segments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/test_support.hpp"
#include "overview/overview_data.hpp"

namespace cellpost::testing {

// The first `<svg ...>...</svg>` element of a page, the svg elements
// nested in it included; empty when there is none.
inline std::string svg_of(std::string_view page) {
    const std::size_t begin = page.find("<svg");
    if (begin == std::string_view::npos) return {};
    int depth = 0;
    for (std::size_t at = begin; at != std::string_view::npos; at = page.find("svg", at + 1)) {
        if (at == 0) continue;
        const char before = page[at - 1];
        const char after = at + 3 < page.size() ? page[at + 3] : '\0';
        if (after != ' ' && after != '>' && after != '\n') continue;
        if (before == '<') {
            ++depth;
        } else if (before == '/' && at >= 2 && page[at - 2] == '<') {
            if (--depth == 0) return std::string(page.substr(begin, at + 4 - begin));
        }
    }
    return {};
}

// Empty when `xml` is a well-formed XML element: tags nest and close,
// attributes are quoted and unique, text and attribute values hold no raw
// '<' and only the references &amp; &lt; &gt; &quot; &apos; and numeric
// ones; otherwise what is wrong and where.
inline std::string xml_problem(std::string_view xml) {
    std::vector<std::string> open;
    std::size_t i = 0;
    const auto where = [&](const char* what) { return std::string(what) + " at byte " + std::to_string(i); };
    const auto name_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_' || c == ':' || c == '.';
    };
    const auto reference_ok = [&](std::size_t at) {
        const std::size_t semicolon = xml.find(';', at);
        if (semicolon == std::string_view::npos || semicolon - at > 10) return false;
        const std::string_view ref = xml.substr(at + 1, semicolon - at - 1);
        if (ref == "amp" || ref == "lt" || ref == "gt" || ref == "quot" || ref == "apos") return true;
        if (ref.size() >= 2 && ref[0] == '#') {
            const bool hex = ref[1] == 'x';
            const std::string_view digits = ref.substr(hex ? 2 : 1);
            if (digits.empty()) return false;
            for (const char c : digits) {
                const bool ok = (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
                if (!ok) return false;
            }
            return true;
        }
        return false;
    };
    bool root_seen = false;
    while (i < xml.size()) {
        const char c = xml[i];
        if (c == '&') {
            if (!reference_ok(i)) return where("bad reference");
            ++i;
            continue;
        }
        if (c != '<') {
            if (open.empty() && c != ' ' && c != '\n' && c != '\r' && c != '\t') return where("text outside the root");
            ++i;
            continue;
        }
        if (xml.substr(i, 4) == "<!--") {
            const std::size_t end = xml.find("-->", i);
            if (end == std::string_view::npos) return where("open comment");
            i = end + 3;
            continue;
        }
        const bool closing = i + 1 < xml.size() && xml[i + 1] == '/';
        std::size_t j = i + (closing ? 2 : 1);
        const std::size_t name_start = j;
        while (j < xml.size() && name_char(xml[j])) ++j;
        const std::string name(xml.substr(name_start, j - name_start));
        if (name.empty()) return where("tag without a name");
        if (closing) {
            if (open.empty() || open.back() != name) return where(("unexpected </" + name + ">").c_str());
            open.pop_back();
            if (j >= xml.size() || xml[j] != '>') return where("bad closing tag");
            i = j + 1;
            continue;
        }
        if (open.empty() && root_seen) return where("second root");
        root_seen = true;
        std::vector<std::string> attributes;
        for (;;) {
            while (j < xml.size() && (xml[j] == ' ' || xml[j] == '\n' || xml[j] == '\t' || xml[j] == '\r')) ++j;
            if (j >= xml.size()) return where("open tag");
            if (xml[j] == '>') {
                open.push_back(name);
                ++j;
                break;
            }
            if (xml.substr(j, 2) == "/>") {
                j += 2;
                break;
            }
            const std::size_t attr_start = j;
            while (j < xml.size() && name_char(xml[j])) ++j;
            const std::string attribute(xml.substr(attr_start, j - attr_start));
            if (attribute.empty() || j + 1 >= xml.size() || xml[j] != '=' || (xml[j + 1] != '"' && xml[j + 1] != '\'')) {
                i = j;
                return where("bad attribute");
            }
            for (const std::string& a : attributes) {
                if (a == attribute) return where(("repeated attribute " + attribute).c_str());
            }
            attributes.push_back(attribute);
            const char quote = xml[j + 1];
            const std::size_t end = xml.find(quote, j + 2);
            if (end == std::string_view::npos) return where("open attribute value");
            for (std::size_t k = j + 2; k < end; ++k) {
                if (xml[k] == '<') {
                    i = k;
                    return where("'<' in an attribute value");
                }
                if (xml[k] == '&' && !reference_ok(k)) {
                    i = k;
                    return where("bad reference in an attribute value");
                }
            }
            j = end + 1;
        }
        i = j;
    }
    if (!open.empty()) return "unclosed <" + open.back() + ">";
    if (!root_seen) return "no element";
    return {};
}

// How often `needle` occurs in `text`.
inline std::size_t occurrences(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A file of `lines` data lines whose command type goes 2, 3, 2, 3, ...
// under a new command number on every line: each line is a segment of its
// own.
inline std::string segment_per_line(int lines) {
    std::string text = "Time,Time Stamp,Cycle,Step Time,Set Current,Set Voltage,Current,Voltage,Temperature\r\n";
    for (int i = 0; i < lines; ++i) {
        const int type = i % 2 == 0 ? 2 : 3;
        text += Line()
                    .time(clock_text(static_cast<std::uint32_t>((8 * 3600 + i) % 86400)))
                    .stamp(1000 + std::int64_t{i} * 1000)
                    .number(10 + i)
                    .type(type)
                    .set(7, type == 2 ? "1.250" : "-1.000")
                    .set(8, std::to_string(3600 + i % 600).insert(1, "."))
                    .errors(7)
                    .text();
    }
    return text;
}

}  // namespace cellpost::testing
