#pragma once
// ITU-T G.711 sample conversions.

#include <cstdint>

uint8_t G711LinearToAlaw(int16_t sample);
uint8_t G711LinearToUlaw(int16_t sample);
uint8_t G711AlawToUlaw(uint8_t alaw);

// byteCount / 2 samples of src into dst; returns the sample count.
uint32_t G711LinearToAlawBuffer(uint8_t* dst, const int16_t* src, uint32_t byteCount);
uint32_t G711LinearToUlawBuffer(uint8_t* dst, const int16_t* src, uint32_t byteCount);
// count bytes, also in place (dst == src); returns count.
uint32_t G711AlawToUlawBuffer(uint8_t* dst, const uint8_t* src, uint32_t count);
