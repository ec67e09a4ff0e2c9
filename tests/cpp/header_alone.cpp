// header_alone.cpp: each public C++ header compiles by itself (PELO_HEADER names it).
#include PELO_HEADER
