#include "proxy/socks/conn.h"
