"""PackBits run-length coding of one row, as the project's PSD-writing
scripts use it: repeats of 2 to 128 bytes, literals of up to 128."""


def pack_bits(row):
    out = bytearray()
    i, n = 0, len(row)
    while i < n:
        run = 1
        while i + run < n and run < 128 and row[i + run] == row[i]:
            run += 1
        if run >= 2:
            out += bytes((257 - run, row[i]))
            i += run
            continue
        start = i
        while i < n and i - start < 128 and not (i + 1 < n and row[i + 1] == row[i]):
            i += 1
        out.append(i - start - 1)
        out += row[start:i]
    return bytes(out)
