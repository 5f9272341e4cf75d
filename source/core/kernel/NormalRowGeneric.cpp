// The row kernel built for the baseline instruction set of the target.
#define QUILVANE_ROW_NAMESPACE generic
#include "NormalRow.inl"
