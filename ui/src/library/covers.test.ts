import { renderHook, waitFor } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { book } from "../testing/books";
import { installFakeBackend, removeFakeBackend } from "../testing/fakeBackend";
import { useThumbnails } from "./covers";

afterEach(() => {
  removeFakeBackend();
  vi.restoreAllMocks();
});

it("asks again for the thumbnail of a book whose cover the user changed, and releases the old picture", async () => {
  const fake = installFakeBackend();
  let made = 0;
  const revoked: string[] = [];
  vi.spyOn(URL, "createObjectURL").mockImplementation(() => `blob:thumb-${made++}`);
  vi.spyOn(URL, "revokeObjectURL").mockImplementation((a) => void revoked.push(a));
  fake.covers.set("b1", { data: [1], mime_type: "image/jpeg" });
  fake.covers.set("b2", { data: [2], mime_type: "image/jpeg" });
  const first = [book("b1"), book("b2")];
  const { result, rerender } = renderHook(({ rows }) => useThumbnails(rows), { initialProps: { rows: first } });
  await waitFor(() => expect(result.current.size).toBe(2));
  const before = result.current.get("b1");

  rerender({ rows: [{ ...first[0], coverSet: true, coverRound: 1 }, first[1]] });
  await waitFor(() => expect(result.current.get("b1")).toMatch(/^blob:thumb-[2-9]$/));
  expect(revoked).toEqual([before]);
  expect(fake.callsOf("get_cover_for_group").map((a) => a.groupId).sort()).toEqual(["b1", "b1", "b2"]);
});
