// The operator's guide's table of options, made from the host's table of
// options: the guide must hold it as made, between its two marker lines.
//   options_reference GUIDE           exit 1, naming the first row that differs, when it does not
//   options_reference GUIDE --write   puts it there

#include "config/options.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

using ostrel::host::Command;
using ostrel::host::Option;

constexpr std::string_view kBegin =
    "<!-- The rows below are made from ostrel-host's settings; change them there. -->\n";
constexpr std::string_view kEnd = "<!-- End of the rows made from ostrel-host's settings. -->\n";

// An option, a path, a variable or an address reads as code.
bool IsCode(std::string_view word) {
    return word.starts_with("--") || word.starts_with('/') || word.starts_with('$') || word.starts_with('[') ||
           word.ends_with(".dll");
}

// Text for a table cell: a bar would end it, and a quoted word (the value
// an option takes) or a word of the kinds above is code.
std::string Cell(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find(' ', at), text.size());
        std::string_view word = text.substr(at, end - at);
        // Punctuation after a word stays outside its code.
        std::string_view after;
        while (!word.empty() && std::string_view(",;:.)").find(word.back()) != std::string_view::npos) {
            after = text.substr(at + word.size() - 1, after.size() + 1);
            word.remove_suffix(1);
        }
        std::string cell;
        for (const char c : word)
            cell += c == '|' ? std::string("\\|") : c == '"' ? std::string("`") : std::string(1, c);
        out += IsCode(word) ? "`" + cell + "`" : cell;
        out += after;
        if (end < text.size())
            out += ' ';
        at = end + 1;
    }
    return out;
}

std::string Sentence(std::string_view help) {
    std::string text = Cell(help);
    if (!text.empty() && text.front() >= 'a' && text.front() <= 'z')
        text.front() = static_cast<char>(text.front() - 'a' + 'A');
    if (!text.empty() && text.back() != '.')
        text += '.';
    return text;
}

std::string Rows() {
    std::string rows = "| Option | What it sets | Default |\n|---|---|---|\n";
    for (const Option &option : ostrel::host::Options()) {
        std::string name(option.name);
        if (!option.valueName.empty())
            name += " " + std::string(option.valueName);
        std::string byDefault;
        if (option.command == Command::Serve) {
            const std::string stated = ostrel::host::DefaultOf(option);
            byDefault = stated.empty() || stated == "none" ? "none"
                        : option.computedDefault.empty()   ? "`" + stated + "`"
                                                           : Cell(stated);
        }
        for (auto bar = name.find('|'); bar != std::string::npos; bar = name.find('|', bar + 2))
            name.insert(bar, 1, '\\');
        rows += "| `" + name + "` | " + Sentence(option.help) + " | " + byDefault + " |\n";
    }
    return rows;
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc < 2) {
        std::cerr << "usage: options_reference GUIDE [--write]\n";
        return 2;
    }
    const std::string path = argv[1];
    const bool write = argc > 2 && std::string_view(argv[2]) == "--write";
    std::stringstream read;
    read << std::ifstream(path).rdbuf();
    std::string guide = read.str();
    const auto begin = guide.find(kBegin);
    const auto end = guide.find(kEnd, begin == std::string::npos ? 0 : begin);
    if (begin == std::string::npos || end == std::string::npos) {
        std::cerr << path << ": no marker lines around the table of options\n";
        return 1;
    }
    const auto first = begin + kBegin.size();
    const std::string made = Rows();
    if (guide.compare(first, end - first, made) == 0)
        return 0;
    if (write) {
        guide.replace(first, end - first, made);
        std::ofstream(path) << guide;
        return 0;
    }
    std::istringstream has(guide.substr(first, end - first)), wants(made);
    for (std::string hasLine, wantsLine; std::getline(wants, wantsLine);) {
        if (!std::getline(has, hasLine) || hasLine != wantsLine) {
            std::cerr << path << ": the table of options differs from the settings at\n  " << wantsLine
                      << "\nrun: options_reference " << path << " --write\n";
            return 1;
        }
    }
    std::cerr << path << ": the table of options has rows that the settings do not\n";
    return 1;
}
