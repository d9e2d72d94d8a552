# Read by CMake right after ggml's project() when scripts/install-deps --gpu
# builds whisper.cpp (CMAKE_PROJECT_ggml_INCLUDE): the C++ sources of the
# ggml-vulkan target are compiled with vulkan-compat.hpp read first. No other
# target, and no file of the pinned source, changes.
add_compile_options(
  "$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<STREQUAL:$<TARGET_PROPERTY:NAME>,ggml-vulkan>>:-include;${CMAKE_CURRENT_LIST_DIR}/vulkan-compat.hpp>")
