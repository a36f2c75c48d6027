#pragma once
// The flashers' millisecond sleep.

// Does nothing for zero or negative values; otherwise sleeps the whole interval, resuming after a
// signal interruption until it has passed.
void sleep_ms(long milliseconds);
