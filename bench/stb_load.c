/* The stb_image peer: decodes the file with stbi_load (all channels it
 * has) and throws the pixels away. Exit 0 on success, 1 when stb_image
 * cannot read the file (its reason on stderr). Linked against the library
 * Debian builds from the same header (libstb-dev).
 * usage: stb_load FILE */
#include <stb/stb_image.h>
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    int w = 0, h = 0, n = 0;
    unsigned char* pixels = stbi_load(argv[1], &w, &h, &n, 0);
    if (!pixels) {
        fprintf(stderr, "stb_image: %s\n", stbi_failure_reason());
        return 1;
    }
    /* Touch the result so that the decode cannot be left out. */
    volatile unsigned char sink = pixels[(size_t)w * h * n - 1];
    (void)sink;
    stbi_image_free(pixels);
    return 0;
}
