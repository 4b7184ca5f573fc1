# Writes a model as a Wavefront OBJ file: tiles_x by tiles_y tiles (10 by 5 unless
# given: one million triangles), each an object of its own, a grid of quads by quads
# quads (100 unless given: 20,000 triangles and 10,201 vertices; every mesh must stay
# below the engine's 65,000 vertices, so at most 253) over a gently waving height
# field, with texture coordinates and the field's normals. The same bytes on every run.
#
#   awk -f bench/grid_model.awk [-v tiles_x=N -v tiles_y=M] [-v quads=Q] > grid.obj
BEGIN {
    if (!tiles_x) tiles_x = 10
    if (!tiles_y) tiles_y = 5
    if (!quads) quads = 100
    spacing = 0.1
    printf "# %d meshes of %d triangles\n", tiles_x * tiles_y, 2 * quads * quads
    per_row = quads + 1
    base = 0
    for (ty = 0; ty < tiles_y; ty++) for (tx = 0; tx < tiles_x; tx++) {
        printf "o tile_%d_%d\n", tx, ty
        for (j = 0; j <= quads; j++) for (i = 0; i <= quads; i++) {
            x = tx * quads + i; y = ty * quads + j
            printf "v %.4f %.4f %.4f\n", x * spacing, y * spacing, 0.5 * sin(x * 0.05) * cos(y * 0.07)
            printf "vt %.5f %.5f\n", i / quads, j / quads
            # The normal of the height field h(x, y) is (-dh/dx, -dh/dy, 1), normalised.
            dx = 0.5 * 0.05 * cos(x * 0.05) * cos(y * 0.07) / spacing
            dy = -0.5 * 0.07 * sin(x * 0.05) * sin(y * 0.07) / spacing
            norm = sqrt(dx * dx + dy * dy + 1)
            printf "vn %.5f %.5f %.5f\n", -dx / norm, -dy / norm, 1 / norm
        }
        for (j = 0; j < quads; j++) for (i = 0; i < quads; i++) {
            a = base + j * per_row + i + 1; b = a + 1; c = a + per_row; d = c + 1
            printf "f %d/%d/%d %d/%d/%d %d/%d/%d\n", a, a, a, b, b, b, d, d, d
            printf "f %d/%d/%d %d/%d/%d %d/%d/%d\n", a, a, a, d, d, d, c, c, c
        }
        base += per_row * per_row
    }
}
