// The one way to include tinygltf here. Its implementation is compiled into
// q_loaders (tinygltf_impl.cpp) instead of linking Debian's libtinygltf:
// libdraco (pulled in by assimp too) exports its own, different tinygltf
// under the same symbol names, and whichever library came first in a link
// line won, corrupting the parser object. Built without file access and
// without stb: files come only through our callbacks, images are decoded by
// loadImage().
#pragma once
#ifndef TINYGLTF_NO_FS
#define TINYGLTF_NO_FS
#endif
#ifndef TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE
#endif
#ifndef TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#endif
#include <tiny_gltf.h>
