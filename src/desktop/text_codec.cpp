/*
 * Converts byte by byte between Windows-1252 and UTF-16 with one table for 0x80 to 0x9F; the other
 * bytes equal their code points. Every byte survives the way to Unicode and back.
 */
#include "desktop/text_codec.h"

namespace desktop {
namespace {

// 0x80..0x9F; the five bytes Windows-1252 leaves unassigned keep their control-code value.
constexpr char16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

}  // namespace

QString from_cp1252(std::string_view text) {
    QString out;
    out.reserve(static_cast<qsizetype>(text.size()));
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and miss the table range.
        const auto b = static_cast<unsigned char>(c);
        out.append(QChar(b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : char16_t(b)));
    }
    return out;
}

std::string to_cp1252(const QString& text) {
    std::string out;
    out.reserve(static_cast<size_t>(text.size()));
    // Runs over UTF-16 units, so a character outside the basic plane gives two "?".
    for (QChar qc : text) {
        const char16_t u = qc.unicode();
        if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
            out.push_back(static_cast<char>(u));
            continue;
        }
        char mapped = '?';
        // U+20AC is at index 0 and gives 0x80.
        for (int i = 0; i < 32; ++i) {
            if (kHigh[i] == u) {
                mapped = static_cast<char>(0x80 + i);
                break;
            }
        }
        out.push_back(mapped);
    }
    return out;
}

}  // namespace desktop
