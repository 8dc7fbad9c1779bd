// Shared by the message fuzz targets: a decoded instruction holds a size the
// encoder will not write back when neither dimension is positive.
#ifndef FUZZ_MESSAGES_H_
#define FUZZ_MESSAGES_H_

#include <cstdint>

template <typename Instr>
void NormaliseSize(Instr& i) {
  if (i.Width <= 0 && i.Height <= 0) i.Width = i.Height = 0;
}

#endif  // FUZZ_MESSAGES_H_
