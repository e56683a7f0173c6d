// The content types of files by their names, for every server in the project.
#pragma once

#include <string_view>

namespace vorn {

// The content type of a file by its name's extension, in any letter case;
// "" when the extension is not known. Text types carry their charset.
std::string_view mimeType(std::string_view name);

}  // namespace vorn
