// Text between the programs' one-byte Windows-1252 strings and the toolkit's Unicode strings.
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace desktop {

QString from_cp1252(std::string_view text);
// Characters without a Windows-1252 form become "?".
std::string to_cp1252(const QString& text);

}  // namespace desktop
