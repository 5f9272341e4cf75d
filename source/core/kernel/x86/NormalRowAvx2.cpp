// The row kernel built for avx2; chosen at run time only where the processor has it.
#define QUILVANE_ROW_NAMESPACE avx2
#include "NormalRow.inl"
