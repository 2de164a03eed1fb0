#include "app/kv520.h"

int main(int argc, char *argv[]) { return KV520Main(argc, argv); }
