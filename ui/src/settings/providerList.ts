// The Settings page's handling of the provider list: what it counts, offers, tests and saves.
import type { AvailableProvider, Config, CustomProvider } from "../types";

/** How many stored providers are switched on. */
export function activeCount(providers: readonly CustomProvider[]): number {
  return providers.filter((p) => p.enabled).length;
}

/**
 * True when a stored provider points at an address under ".invalid", a domain that never
 * resolves: the build was given no metadata aggregator, so those providers cannot find anything.
 */
export function aggregatorUnconfigured(providers: readonly CustomProvider[]): boolean {
  return providers.some((p) => {
    let host: string;
    try {
      host = new URL(p.base_url).hostname.toLowerCase().replace(/\.+$/, "");
    } catch {
      return false;
    }
    return host === "invalid" || host.endsWith(".invalid");
  });
}

/** The aggregator providers that are not stored yet, in the order offered. */
export function addableProviders(
  available: readonly AvailableProvider[], stored: readonly CustomProvider[],
): AvailableProvider[] {
  const have = new Set(stored.map((p) => p.provider_id));
  return available.filter((a) => !have.has(a.id));
}

/** A well-known book each provider can be expected to find. */
export function sampleBook(providerId: string): { title: string; author: string } {
  switch (providerId) {
    case "goodreads":
      return { title: "The Hobbit", author: "J.R.R. Tolkien" };
    case "hardcover":
      return { title: "Project Hail Mary", author: "Andy Weir" };
    default:
      return { title: "Dune", author: "Frank Herbert" };
  }
}

/** A provider test passes when its answer holds a match. */
export function foundMatch(answer: unknown): boolean {
  if (answer === null || answer === undefined) return false;
  if (Array.isArray(answer)) return answer.length > 0;
  if (typeof answer === "object") return Object.keys(answer).length > 0;
  return answer !== "" && answer !== false;
}

/**
 * The record "Save Settings" writes: the working copy with the page's provider list, so a save
 * never undoes the provider edits made on the page. When the page could not read the list, the
 * copy's own list is kept rather than emptied.
 */
export function recordToSave(copy: Config, providers: readonly CustomProvider[] | null): Config {
  return { ...copy, custom_providers: providers ? [...providers] : copy.custom_providers };
}
