# Real speech for engine_speech_test.cpp: real whisper models and real
# recordings, with whisper.cpp itself as the oracle (whisper_oracle.cpp). Made
# here, in the build tree's speech/ folder; nothing of it is in the repository.

# The asan preset hears with tiny alone: what the sanitizers watch is the
# engine's own code, which runs the same for either model, and the pass keeps
# to its time.
# The arm64 preset too: under qemu-user a real model runs 250 to 400 times
# slower than natively, and tiny runs the same kernels as base.
set(ZANRIK_SPEECH_MODELS "tiny;base" CACHE STRING "The real whisper models the speech tests hear with (tiny, base)")
set(ZANRIK_SPEECH_DIR ${CMAKE_BINARY_DIR}/speech)
file(MAKE_DIRECTORY ${ZANRIK_SPEECH_DIR})

# The models, fetched, checked and converted into ~/.cache/zanrik/ once by
# scripts/fetch-model and linked here. This runs at every build of the tests,
# so that a model gone from the cache comes back; a failed fetch fails the
# build.
set(speech_link_commands)
foreach(model IN LISTS ZANRIK_SPEECH_MODELS)
  if(NOT model MATCHES "^(tiny|base)$")
    message(FATAL_ERROR "ZANRIK_SPEECH_MODELS names ${model}: only tiny and base are fetched")
  endif()
  list(APPEND speech_link_commands COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/speech/link-model
    ${PROJECT_SOURCE_DIR}/scripts/fetch-model ${model} ${ZANRIK_SPEECH_DIR}/ggml-${model}.bin)
endforeach()
add_custom_target(speech_models ${speech_link_commands}
  COMMENT "Fetching the whisper models ${ZANRIK_SPEECH_MODELS}" VERBATIM)

# JFK's 11 s from whisper.cpp's package, which install-deps keeps beside the
# library; the checksum pins the audio that the tests' figures were measured on.
get_filename_component(whisper_prefix "${whisper_DIR}/../../.." ABSOLUTE)
set(jfk_wav ${whisper_prefix}/share/zanrik/samples/jfk.wav)
if(NOT EXISTS ${jfk_wav})
  message(FATAL_ERROR "no ${jfk_wav}: scripts/install-deps keeps it with whisper.cpp")
endif()
set(make_recording ${CMAKE_CURRENT_SOURCE_DIR}/speech/make-recording)
add_custom_command(OUTPUT ${ZANRIK_SPEECH_DIR}/jfk.pcm
  COMMAND ${make_recording} wav ${jfk_wav}
          59dfb9a4acb36fe2a2affc14bacbee2920ff435cb13cc314a08c13f66ba7860e ${ZANRIK_SPEECH_DIR}/jfk.pcm
  DEPENDS ${make_recording} ${jfk_wav} COMMENT "Making jfk.pcm" VERBATIM)
# The long job: JFK again and again for three minutes.
add_custom_command(OUTPUT ${ZANRIK_SPEECH_DIR}/jfk-3min.pcm
  COMMAND ${make_recording} repeat ${ZANRIK_SPEECH_DIR}/jfk.pcm 180 ${ZANRIK_SPEECH_DIR}/jfk-3min.pcm
  DEPENDS ${make_recording} ${ZANRIK_SPEECH_DIR}/jfk.pcm COMMENT "Making jfk-3min.pcm" VERBATIM)
# Mandarin, by espeak-ng's Mandarin voice that reads its own pinyin as
# pinyin: Debian's espeak-ng 1.51 reads it as English with "cmn". At 140
# words a minute, a little slower than its default, base hears it best.
set(ZANRIK_MANDARIN_TEXT ${CMAKE_CURRENT_SOURCE_DIR}/speech/mandarin.txt)
add_custom_command(OUTPUT ${ZANRIK_SPEECH_DIR}/mandarin.pcm
  COMMAND ${make_recording} speak ${ZANRIK_MANDARIN_TEXT} cmn-latn-pinyin 140
          ${ZANRIK_SPEECH_DIR}/mandarin.pcm
  DEPENDS ${make_recording} ${ZANRIK_MANDARIN_TEXT} COMMENT "Making mandarin.pcm" VERBATIM)
add_custom_target(speech_recordings DEPENDS
  ${ZANRIK_SPEECH_DIR}/jfk.pcm ${ZANRIK_SPEECH_DIR}/jfk-3min.pcm ${ZANRIK_SPEECH_DIR}/mandarin.pcm)

add_executable(whisper-oracle whisper_oracle.cpp)
target_link_libraries(whisper-oracle PRIVATE whisper nlohmann_json::nlohmann_json)
set_target_properties(whisper-oracle PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

# How much of the engine's CPU time shows a job at work: more than reading
# and decoding the file takes, which under qemu-user (the arm64 build) runs up
# to 72 times slower (docs/development.md).
if(CMAKE_CROSSCOMPILING)
  set(speech_running_cpu_ms 36000)
else()
  set(speech_running_cpu_ms 500)
endif()

list(JOIN ZANRIK_SPEECH_MODELS "," speech_models)
target_compile_definitions(engine_tests PRIVATE
  ZANRIK_SPEECH_DIR="${ZANRIK_SPEECH_DIR}"
  ZANRIK_SPEECH_MODELS="${speech_models}"
  ZANRIK_MANDARIN_TEXT="${ZANRIK_MANDARIN_TEXT}"
  ZANRIK_SPEECH_RUNNING_CPU_MS=${speech_running_cpu_ms}
  ZANRIK_WHISPER_ORACLE="$<TARGET_FILE:whisper-oracle>")
add_dependencies(engine_tests whisper-oracle speech_models speech_recordings)
