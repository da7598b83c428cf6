// The translation unit that builds a precompiled header (see cmake/Precompiled.cmake).
