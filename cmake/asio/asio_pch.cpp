// The unit that carries the precompiled Asio headers the build shares.
