// The row kernel built for avx512; chosen at run time only where the processor has it.
#define QUILVANE_ROW_NAMESPACE avx512
#include "NormalRow.inl"
