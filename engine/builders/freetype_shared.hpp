// One FreeType library for the module. FreeType wants face creation and
// destruction serialised per library; Cairo destroys our faces from its own
// caches, so the library lives for the whole program.
#pragma once
#include <ft2build.h>
#include FT_FREETYPE_H

#include <mutex>
#include <string>

namespace q::builders::detail {

FT_Library freeType();
std::mutex& freeTypeMutex();

// Opens a face on bytes the caller keeps alive. Throws TypefaceError.
FT_Face openFace(const std::string& bytes);
void closeFace(FT_Face face);

}  // namespace q::builders::detail
