// What a model costs whisper.cpp 1.9.1, judged from the sizes in its file's
// header before whisper.cpp reads the file. whisper.cpp sizes its graphs,
// caches and buffers by those sizes without limit: too many layers overflow
// the room ggml gives a graph, and it aborts at the first transcription; a
// huge context, mel bank or head count makes one transcription take gigabytes
// or minutes per second of audio, and a weight type that ggml's CPU back end
// multiplies slowly makes each multiply-add dearer. A model passes when every
// graph fits and one transcription needs at most kCostMargin times the memory
// and compute of the largest released model, large-v3, in F16.
//
// Thread-safety: pure functions.
#pragma once

#include <ggml.h>

#include "error.hpp"
#include "stt_model_format.hpp"

namespace zanrik {

// How much more than large-v3 a transcription may cost.
inline constexpr double kCostMargin = 1.5;

// Nothing when whisper.cpp can build every graph of a model with header `h`
// and weights of type `weights`, and a transcription with it costs at most
// kCostMargin times large-v3's; otherwise the figure and the limit it passes.
// `h` has positive sizes, one width and head counts that divide it; `weights`
// is the type the model check took from the header's file type, one that
// whisper.cpp runs (stt_weight_types.hpp).
Result<void> check_cost(const ModelHeader& h, ggml_type weights);

}  // namespace zanrik
