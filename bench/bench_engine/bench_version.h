/* The version text that the bench engine answers. The floor program includes
 * this header too, so that both sides of every comparison write the same
 * banner and their outputs can be compared byte for byte. */
#ifndef SCANHARNESS_BENCH_VERSION_H
#define SCANHARNESS_BENCH_VERSION_H

#define BENCH_ENGINE_VERSION "Bench engine 1.0 (constant verdict)"
#define BENCH_ENGINE_VERDICT "OK"

#endif
