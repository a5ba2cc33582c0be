// Nothing: a shared library linked only from static libraries needs one source.
