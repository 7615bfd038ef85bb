// Built-in GLSL bodies (see shaders.cpp).
#pragma once

namespace q::render::glsl {
// Each pointer refers to GLSL text defined in shaders.cpp. Texts without their own version line
// need the renderer's prefix before they compile.
extern const char* kVertexInputs;
extern const char* kVertexBody;
extern const char* kFragmentInputs;
extern const char* kFragmentCommon;
extern const char* kFragmentMain;
extern const char* kDepthFragment;
// Texts in this group begin with their own version line.
extern const char* kFullscreenVertex;
extern const char* kOutputHelpers;
extern const char* kSkyFragment;
extern const char* kTextureFragment;
extern const char* kEquirectToCubeFragment;
extern const char* kPrefilterFragment;
extern const char* kVsmBlurFragment;
}  // namespace q::render::glsl
