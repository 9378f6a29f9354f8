// Compiled into lorarelay only where wiringPi is installed: our declarations of its calls and the
// library's own header must agree, or this file does not compile.

#include <wiringPi.h>
#include <wiringPiSPI.h>

#include "board.h"
