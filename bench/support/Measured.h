#pragma once
// The measured part of a benchmark iteration, run through one function of
// its own so that callgrind can count its instructions alone
// (bench/instructions.sh toggles collection on benchmeasure::Run), and
// counted, so that the instructions can be divided by the calls. The count
// is printed to stderr when the program ends ("measured calls: N").

#include <cstdint>

namespace benchmeasure
{

void Run(void (*body)(void*), void* context);

template <class Body> inline void Run(Body& body)
{
    Run([](void* p) { (*static_cast<Body*>(p))(); }, &body);
}

uint64_t Calls();

} // namespace benchmeasure
