// The shared library's only source of its own: the kit (FourDPack) and every command come
// from the static libraries linked whole into it.
